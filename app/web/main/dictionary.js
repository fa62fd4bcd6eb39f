// The Dictionary panel and the one save of the rules in flight at a time. A save the host does
// not answer in time is given up, so that later edits are saved rather than queued for ever.

import { t } from './i18n.js';
import { $, TEXT, el, isObject, same, send, showSavedTip, toast, utf8Bytes } from './page.js';
import { putRule } from '../rules.js';
import { LIMITS, state } from './state.js';

// How long the page waits for the answer to a save.
export const DICT_SAVE_DEADLINE_MS = 15000;

export function validRevision(r) {
  return typeof r === 'string' && /^[0-9a-f]{64}$/.test(r);
}

// Checks the dictionary limits in their order; the text to show, or null.
export function dictLimitError(rules) {
  if (rules.length > LIMITS.dictionary_rules) return TEXT.tooManyRules;
  let size = 0;
  for (const [heard, written] of rules) {
    const h = utf8Bytes(heard);
    const w = utf8Bytes(written);
    if (h > LIMITS.dictionary_side_utf8_bytes || w > LIMITS.dictionary_side_utf8_bytes) return TEXT.phraseTooLong;
    size += h + 4 + w + 1;
  }
  if (size > LIMITS.dictionary_document_bytes) return TEXT.documentTooLarge;
  return null;
}

export function normalizeRules(rules) {
  return (Array.isArray(rules) ? rules : [])
    .filter(r => Array.isArray(r) && r.length >= 2)
    .map(r => [String(r[0]), String(r[1])]);
}

export function dictCommit(heard, written) {
  const h = String(heard).trim();
  const w = String(written).trim();
  if (h === '') return false;
  const rules = state.dict.map(r => r.slice());
  putRule(rules, h, w);
  const error = dictLimitError(rules);
  if (error) {
    toast(t(error));
    return false;
  }
  state.dict = rules;
  drawDictionary();
  saveDict();
  return true;
}

// What the host said is wrong with the dictionary file, or nothing when it could be read.
function fileProblem() {
  const problem = state.cfg.dict_error;
  return typeof problem === 'string' && problem !== '' ? problem : null;
}

export function saveDict() {
  if (state.dictInFlight) {
    state.dictSaveQueued = true;
    return;
  }
  if (!validRevision(state.dictRevision)) {
    // The rules are still being read: the edit stays on the list and is saved on them.
    if (state.dictPending) state.dictDirty = true;
    else toast(fileProblem() ?? t(TEXT.unavailable));
    return;
  }
  const error = dictLimitError(state.dict);
  if (error) {
    toast(t(error));
    return;
  }
  const id = ++state.dictRequestSeq;
  state.dictInFlight = { id, snapshot: state.dict.map(r => r.slice()) };
  state.dictSaveQueued = false;
  if (!send({ type: 'save_dict', request_id: id, revision: state.dictRevision, rules: state.dictInFlight.snapshot })) {
    state.dictInFlight = null;
    return;
  }
  setTimeout(() => giveUpDictSave(id), DICT_SAVE_DEADLINE_MS);
}

function giveUpDictSave(id) {
  if (!state.dictInFlight || state.dictInFlight.id !== id) return;
  state.dictUnanswered = state.dictInFlight;
  state.dictInFlight = null;
  state.dictDirty = true;
  toast(t(TEXT.dictNoAnswer));
  if (state.dictSaveQueued) {
    state.dictSaveQueued = false;
    saveDict();
  }
}

export function onDictionaryResult(answer) {
  const a = isObject(answer) ? answer : {};
  const message = typeof a.msg === 'string' && a.msg !== '' ? a.msg : t(TEXT.unavailable);
  if (!state.dictInFlight || a.request_id !== state.dictInFlight.id) {
    if (a.ok !== true) toast(message);
    else if (state.dictUnanswered && a.request_id === state.dictUnanswered.id && !state.dictInFlight &&
             validRevision(a.revision)) {
      // Saved after all: later saves start from the file it wrote.
      adoptUnansweredSave(a.revision);
      showSavedTip();
    }
    return;
  }
  const request = state.dictInFlight;
  state.dictInFlight = null;
  if (a.ok === true) {
    if (!validRevision(a.revision)) {
      toast(t(TEXT.unavailable));
      return;
    }
    state.dictRevision = a.revision;
    state.dictBase = request.snapshot;
    state.dictUnanswered = null;
    const edited = !same(state.dict, request.snapshot);
    if (!edited) state.dictDirty = false;
    if (!edited && Array.isArray(a.rules)) {
      state.dict = normalizeRules(a.rules);
      state.dictBase = state.dict.map(r => r.slice());
      drawDictionary();
    }
    showSavedTip();
    if (edited || state.dictSaveQueued) {
      state.dictSaveQueued = false;
      saveDict();
    }
    return;
  }
  state.dictSaveQueued = false;
  if (a.conflict === true && validRevision(a.revision) && Array.isArray(a.rules)) {
    const rules = normalizeRules(a.rules);
    if (state.dictUnanswered && same(rules, state.dictUnanswered.snapshot)) {
      // The file holds what the given-up save sent: that save was written after all, and the
      // list here, edited since, goes out again from the revision it wrote.
      adoptUnansweredSave(a.revision);
      saveDict();
      return;
    }
    if (state.dictDirty) {
      // The list here holds edits the host never confirmed, which the toast promised to save:
      // they go out again on top of the file as it is now instead of being dropped.
      rebaseDictionary(a.revision, rules);
      return;
    }
    state.dict = rules;
    state.dictBase = rules.map(r => r.slice());
    state.dictRevision = a.revision;
    state.dictUnanswered = null;
    state.dictDirty = false;
    drawDictionary();
  }
  toast(message);
}

// The given-up save was written with revision: the list here is saved when it is what that save
// sent, and otherwise still holds edits to send.
function adoptUnansweredSave(revision) {
  state.dictRevision = revision;
  state.dictBase = state.dictUnanswered.snapshot;
  if (same(state.dict, state.dictUnanswered.snapshot)) state.dictDirty = false;
  state.dictUnanswered = null;
}

// The page's own edits: what the list here holds beyond the list the host last confirmed, as
// rules put (keyed by their heard side, ignoring case) and heard sides removed.
function localEdits() {
  const key = rule => rule[0].toLowerCase();
  const base = new Map(state.dictBase.map(r => [key(r), r]));
  const current = new Set(state.dict.map(key));
  return {
    put: state.dict.filter(r => !base.has(key(r)) || !same(base.get(key(r)), r)),
    removed: [...base.keys()].filter(k => !current.has(k)),
  };
}

// The rules the host's file holds at revision, as read or saved elsewhere: they replace the list
// here, or, where it holds edits the host never confirmed, those edits are made again on them and
// saved. A save in flight keeps the list: its own answer settles it.
export function adoptHostRules(revision, rules) {
  // These are newer than any read of the rules still on its way.
  state.dictPending = false;
  if (state.dictInFlight) return;
  if (state.dictDirty) {
    rebaseDictionary(revision, rules);
    return;
  }
  state.dict = rules;
  state.dictBase = rules.map(r => r.slice());
  state.dictRevision = revision;
  drawDictionary();
}

// The host's file moved to revision holding rules while the list here has unconfirmed edits:
// the edits are made again on those rules, which become the base, and the result is saved.
function rebaseDictionary(revision, rules) {
  const edits = localEdits();
  const list = rules.filter(r => !edits.removed.includes(r[0].toLowerCase())).map(r => r.slice());
  for (const [heard, written] of edits.put) putRule(list, heard, written);
  state.dict = list;
  state.dictBase = rules.map(r => r.slice());
  state.dictRevision = revision;
  state.dictUnanswered = null;
  drawDictionary();
  saveDict();
}

export function drawDictionary() {
  const problem = fileProblem();
  $('dict-problem').hidden = problem === null;
  $('dict-problem').textContent = problem ?? '';
  const n = state.dict.length;
  $('dict-count').textContent = n + ' ' + t(n === 1 ? 'rule' : 'rules');
  const list = $('dict-list');
  list.replaceChildren();
  state.dict.forEach((rule, index) => {
    list.append(el('li', {},
      el('span', { text: rule[0] }),
      el('span', { class: 'arrow', text: '→', 'aria-hidden': 'true' }),
      el('span', { text: rule[1] }),
      el('button', {
        type: 'button', class: 'icon-btn', text: '×', 'aria-label': t('Remove'), title: t('Remove'),
        on: { click: () => { state.dict.splice(index, 1); drawDictionary(); saveDict(); } },
      })));
  });
}

export function dictionaryInputKey(event) {
  const heard = $('dict-heard');
  const written = $('dict-written');
  if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    heard.focus();
    return;
  }
  if (event.key !== 'Enter') return;
  event.preventDefault();
  commitDictionaryInputs();
}

export function commitDictionaryInputs() {
  const heard = $('dict-heard');
  const written = $('dict-written');
  if (heard.value.trim() === '') { heard.focus(); return; }
  if (written.value.trim() === '') { written.focus(); return; }
  if (dictCommit(heard.value, written.value)) {
    heard.value = '';
    written.value = '';
    heard.focus();
  }
}
