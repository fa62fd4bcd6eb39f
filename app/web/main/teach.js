// The teach capsule: a word to teach, or a learned correction to keep or undo.

import { adoptHostRules, dictCommit, dictLimitError, drawDictionary, normalizeRules, saveDict, validRevision } from './dictionary.js';
import { t } from './i18n.js';
import { $, TEXT, isObject, send, toast } from './page.js';
import { putRule, rollBackChange } from '../rules.js';
import { state } from './state.js';

function openCapsule() {
  $('teach').hidden = false;
  state.teach.open = true;
}

export function closeCapsuleTimer() {
  clearTimeout(state.teach.timer);
  state.teach.timer = null;
}

export function requestCapsuleClose() {
  closeCapsuleTimer();
  send({ type: 'teach_popup_close' });
}

function resetCapsule() {
  closeCapsuleTimer();
  state.teach.mode = 'manual';
  state.teach.changes = [];
  $('teach-label').textContent = t('Teach a word');
  $('teach-save').textContent = t('Save');
  $('teach-undo').hidden = true;
}

export function onTeach(text, exact) {
  const value = text === undefined || text === null ? '' : String(text);
  if (value === '') return;
  resetCapsule();
  onTeachPresentation(true);
  $('teach-heard').value = value;
  $('teach-written').value = '';
  openCapsule();
  send({ type: 'teach_popup_open' });
  if (exact) $('teach-written').focus();
  else $('teach-heard').select();
}

export function onTeachClosed() {
  $('teach').hidden = true;
  state.teach.open = false;
  resetCapsule();
  $('teach-heard').value = '';
  $('teach-written').value = '';
  onTeachPresentation(false);
}

export function onTeachPresentation(capsule) {
  document.documentElement.classList.toggle('capsule', !!capsule);
}

function showLearned(changes) {
  resetCapsule();
  state.teach.mode = 'learned';
  state.teach.changes = changes;
  $('teach-label').textContent = t('Learned correction') + (changes.length > 1 ? ' · 1/' + changes.length : '');
  $('teach-save').textContent = t('Keep');
  $('teach-undo').hidden = false;
  $('teach-heard').value = changes[0].from;
  $('teach-written').value = changes[0].to;
  openCapsule();
  state.teach.timer = setTimeout(requestCapsuleClose, 8000);
}

export function teachSave() {
  const heardField = $('teach-heard');
  const writtenField = $('teach-written');
  const heard = heardField.value.trim();
  const written = writtenField.value.trim();
  if (heard === '') { heardField.focus(); return; }
  if (written === '') { writtenField.focus(); return; }
  if (state.teach.mode === 'manual') {
    if (dictCommit(heard, written)) requestCapsuleClose();
    return;
  }
  const rules = state.dict.map(r => r.slice());
  if (!rollBackChange(rules, state.teach.changes[0])) {
    toast(t(TEXT.changedEditing));
    return;
  }
  putRule(rules, heard, written);
  const error = dictLimitError(rules);
  if (error) {
    toast(t(error));
    return;
  }
  state.dict = rules;
  drawDictionary();
  saveDict();
  requestCapsuleClose();
}

export function teachUndo() {
  const rules = state.dict.map(r => r.slice());
  for (let i = state.teach.changes.length - 1; i >= 0; i--) {
    if (!rollBackChange(rules, state.teach.changes[i])) {
      toast(t(TEXT.changedUndoing));
      return;
    }
  }
  state.dict = rules;
  drawDictionary();
  saveDict();
  requestCapsuleClose();
}

export function onCorrectionResult(answer) {
  const a = isObject(answer) ? answer : {};
  if (validRevision(a.revision) && Array.isArray(a.rules)) adoptHostRules(a.revision, normalizeRules(a.rules));
  const changes = (Array.isArray(a.changes) ? a.changes : [])
    .map(c => ({
      from: isObject(c) && c.from != null ? String(c.from) : '',
      to: isObject(c) && c.to != null ? String(c.to) : '',
      previous: isObject(c) && Array.isArray(c.previous) && c.previous.length === 2 ? c.previous.map(String) : null,
    }))
    .filter(c => c.from !== '' && c.to !== '');
  if (a.ok === true && Array.isArray(a.changes) && a.changes.length > 0) {
    if (state.dictInFlight) requestCapsuleClose();
    else if (changes.length > 0) showLearned(changes);
    else requestCapsuleClose();
  }
  toast(typeof a.msg === 'string' && a.msg !== '' ? a.msg : t(TEXT.correctionAdded));
}
