// The main window's page: settings, dictionary, meetings, history, first run and the tour. It
// talks to the host only through window.ipc.postMessage and is driven by the host through the
// window.quillsong* functions set here. Every text from outside is shown as plain text
// (textContent), never as markup. The modules of this folder share one state object (state.js);
// the page build inlines them, starting from this one, into one script of the shipped page.

import { adoptHostRules, commitDictionaryInputs, dictionaryInputKey, drawDictionary, normalizeRules, onDictionaryResult, saveDict, validRevision } from './dictionary.js';
import { drawHistory, onCopyResult } from './history.js';
import { closeWindow, drawHome, drawUpdateButton, onStatus, purgeClick, resetPurge, retryModel, startUpdate } from './home.js';
import { applyLang, setLang, t } from './i18n.js';
import { clockText, durationText, labelFor, shortNumber } from './labels.js';
import { buildLanguageGrids } from './language.js';
import { drawMeetings, hideReminder, onMeetingReminder, onMeetings, reminderIgnore, reminderStart, searchInput, startMeeting } from './meetings.js';
import { $, TEXT, clone, isObject, rovingFocus, same, send, showPanel, showSavedTip, showTab, toast } from './page.js';
import { drawSettings, onConfigResult, onDataSize, onDevices, redraw, save, settingsSnapshot } from './settings.js';
import { LIMITS, LIMIT_NAMES, state } from './state.js';
import { closeCapsuleTimer, onCorrectionResult, onTeach, onTeachClosed, onTeachPresentation, requestCapsuleClose, teachSave, teachUndo } from './teach.js';
import { drawTour, startTour, stopTour, tourMove, tourPlacement } from './tour.js';
import { drawTriggers, onCaptured, startCapture } from './triggers.js';

function onInit(init) {
  const object = isObject(init) ? init : {};
  if (isObject(object.limits)) {
    for (const name of LIMIT_NAMES) {
      const v = object.limits[name];
      if (Number.isSafeInteger(v) && v > 0) LIMITS[name] = v;
    }
  }
  for (const [k, v] of Object.entries(object)) state.cfg[k] = clone(v);
  // Translate the fixed texts before any of the user's own texts (rules, history) is on the page.
  if (!state.langApplied) {
    setLang(state.cfg.ui_lang);
    applyLang();
    state.langApplied = true;
  }
  if (object.catalogue !== undefined) buildLanguageGrids();
  const dictError = typeof object.dict_error === 'string' && object.dict_error !== '' ? object.dict_error : null;
  // An init without a revision or a reason carries no rules: they follow as quillsongDict.
  state.dictPending = !validRevision(object.dict_revision) && dictError === null;
  showDictionary(object.dict, object.dict_revision);
  if (dictError !== null) toast(dictError);
  if (typeof object.panel === 'string' && object.panel !== '') showPanel(object.panel, false);
  // A page of this run already told the user about the tray.
  if (object.tray_note_given === true) state.closeUsed = true;
  state.confirmedCfg = settingsSnapshot();
  for (const id of ['dict-heard', 'dict-written', 'teach-heard', 'teach-written']) $(id).maxLength = LIMITS.dictionary_side_utf8_bytes;
  redraw();
}

// The calls the host makes into the page.
window.quillsongInit = onInit;
window.quillsongStatus = onStatus;
window.quillsongConfigResult = onConfigResult;
window.quillsongSettingsResult = (ok, message) => {
  if (ok) showSavedTip();
  else toast(String(message ?? ''));
};
// The rules the init carried, replacing whatever the page held.
function showDictionary(rules, revision) {
  state.dict = normalizeRules(rules);
  state.dictBase = state.dict.map(r => r.slice());
  state.dictRevision = typeof revision === 'string' ? revision : null;
  state.dictInFlight = null;
  state.dictSaveQueued = false;
  state.dictUnanswered = null;
  state.dictDirty = false;
  drawDictionary();
}

// The rules the host read after the init, or why they cannot be used; an edit made while they were
// on their way is made again on them and saved. Rules an answer brought since the init are newer
// than the read, which may have read the file before that save, and are kept.
window.quillsongDict = (rules, revision, error) => {
  const awaited = state.dictPending;
  state.dictPending = false;
  state.cfg.dict_error = typeof error === 'string' && error !== '' ? error : null;
  if (awaited && validRevision(revision)) adoptHostRules(revision, normalizeRules(rules));
  else drawDictionary();
  if (state.cfg.dict_error !== null) toast(state.cfg.dict_error);
};
window.quillsongDevices = onDevices;
window.quillsongDataSize = onDataSize;
window.quillsongDictionaryResult = onDictionaryResult;
window.quillsongCorrectionResult = onCorrectionResult;
window.quillsongCaptured = onCaptured;
window.quillsongCopyResult = onCopyResult;
window.quillsongRuntimeError = message => {
  toast(typeof message === 'string' && message !== '' ? message : t(TEXT.actionFailed));
};
// Where a broken settings file was kept: a path too long to read from a toast, so it stays on a
// banner until the user closes it.
window.quillsongSettingsSetAside = message => {
  $('aside-text').textContent = String(message ?? '');
  $('aside-banner').hidden = false;
};
window.quillsongUpdateResult = (ok, message) => {
  window.__qsUpdating = false;
  if (window.__qsPurgeReset) {
    window.__qsPurgeReset = false;
    resetPurge();
  }
  if (window.__qsUpdateLabel) $('update-btn').textContent = window.__qsUpdateLabel;
  drawUpdateButton(state.updateOffer);
  const text = String(message ?? '');
  $('update-note').textContent = text;
  toast(text);
};
window.quillsongTeach = onTeach;
window.quillsongTeachClosed = onTeachClosed;
window.quillsongTeachPresentation = onTeachPresentation;
window.quillsongMeetings = onMeetings;
window.quillsongMeetingReminder = onMeetingReminder;
window.quillsongHistory = items => {
  state.historyItems = Array.isArray(items) ? items : [];
  drawHistory();
  drawHome();
};
window.saveDict = saveDict;
// Whether the page holds nothing the user would lose with it: no settings or dictionary change the
// host has not confirmed, no capture armed, and no text typed into a field but not yet added.
window.quillsongIdle = () => {
  if (state.saveTimer !== null || state.configRequests.size > 0) return false;
  if (state.confirmedCfg && !same(settingsSnapshot(), state.confirmedCfg)) return false;
  if (state.dictInFlight || state.dictSaveQueued || state.dictUnanswered || state.dictDirty) return false;
  if (!same(state.dict, state.dictBase)) return false;
  if (state.pageCaptureWhich !== null) return false;
  return ![...document.querySelectorAll('input[type=text]')].some(input => input.value.trim() !== '');
};

// The pure functions, reachable for the page tests.
window.labelFor = labelFor;
window.shortNumber = shortNumber;
window.durationText = durationText;
window.clockText = clockText;
window.tourPlacement = tourPlacement;

// The page's own controls, wired once when it loads.
function wire() {
  for (const nav of document.querySelectorAll('.nav')) nav.addEventListener('click', () => showPanel(nav.dataset.panel, false));
  for (const b of document.querySelectorAll('[data-target]')) b.addEventListener('click', () => showPanel(b.dataset.target, true));
  for (const tab of document.querySelectorAll('.tab')) tab.addEventListener('click', () => showTab(tab.dataset.tab));
  for (const group of document.querySelectorAll('[role="tablist"], [role="radiogroup"]')) rovingFocus(group);
  for (const b of document.querySelectorAll('[data-pane]')) b.addEventListener('click', () => send({ type: 'permission', pane: b.dataset.pane }));
  for (const b of document.querySelectorAll('[data-add]')) b.addEventListener('click', () => startCapture(b.dataset.add, b));

  const titlebar = $('titlebar');
  titlebar.addEventListener('mousedown', e => {
    if (e.button !== 0 || e.target.closest('button, a, input, select, textarea')) return;
    send({ type: 'drag' });
  });
  $('wb-close').addEventListener('click', closeWindow);
  $('model-retry').addEventListener('click', retryModel);
  $('aside-close').addEventListener('click', () => { $('aside-banner').hidden = true; });

  for (const b of document.querySelectorAll('#talk-mode button')) {
    b.addEventListener('click', () => { state.cfg.talk_mode = b.dataset.mode; drawTriggers(); save(); });
  }
  for (const b of document.querySelectorAll('#overlay-style button')) {
    b.addEventListener('click', () => { state.cfg.overlay_style = b.dataset.style; drawSettings(); save(); });
  }
  $('input-device').addEventListener('change', e => { state.cfg.input_device = e.target.value; save(); });
  $('cue-sounds').addEventListener('change', e => { state.cfg.cue_sounds = e.target.checked; save(); });
  $('ui-lang').addEventListener('change', e => { state.cfg.ui_lang = e.target.value; save(); toast(t(TEXT.langSaved)); });
  $('autostart').addEventListener('change', e => { state.cfg.autostart = e.target.checked; save(); });
  $('reminders').addEventListener('change', e => {
    state.cfg.smart_meeting_reminders = e.target.checked;
    if (!e.target.checked) hideReminder();
    save();
  });
  $('ignored-clear').addEventListener('click', () => { state.cfg.ignored_meeting_apps = []; drawSettings(); save(true); });
  $('paste-insert').addEventListener('change', e => {
    state.cfg.paste_insert = e.target.checked;
    if (e.target.checked) toast(t(TEXT.pasteOn));
    save();
  });
  $('correction-window').addEventListener('change', e => { state.cfg.correction_window_ms = Number(e.target.value); save(); });
  $('min-record').addEventListener('change', e => {
    const v = e.target.value.trim();
    state.cfg.min_record_ms = v === '' ? 250 : Math.round(Number(v));
    if (!Number.isFinite(state.cfg.min_record_ms)) state.cfg.min_record_ms = 250;
    save();
  });
  $('check-update').addEventListener('click', () => {
    $('update-note').textContent = t('Checking…');
    send({ type: 'checkupdate' });
  });
  $('update-btn').addEventListener('click', startUpdate);
  $('reveal-data').addEventListener('click', () => send({ type: 'reveal_data' }));
  $('purge-data').addEventListener('click', purgeClick);

  $('dict-heard').addEventListener('keydown', dictionaryInputKey);
  $('dict-written').addEventListener('keydown', dictionaryInputKey);
  $('dict-add').addEventListener('click', commitDictionaryInputs);

  $('meeting-start').addEventListener('click', startMeeting);
  $('meeting-stop').addEventListener('click', () => send({ type: 'meeting_stop' }));
  $('meeting-import').addEventListener('click', () => send({ type: 'meeting_import' }));
  $('meeting-search').addEventListener('input', searchInput);

  $('reminder-start').addEventListener('click', reminderStart);
  $('reminder-later').addEventListener('click', hideReminder);
  $('reminder-ignore').addEventListener('click', reminderIgnore);

  $('tour-start').addEventListener('click', startTour);
  $('tour-skip').addEventListener('click', stopTour);
  $('tour-back').addEventListener('click', () => tourMove(-1));
  $('tour-next').addEventListener('click', () => tourMove(1));
  window.addEventListener('resize', drawTour);


  const teachBox = $('teach-box');
  $('teach-save').addEventListener('click', teachSave);
  $('teach-undo').addEventListener('click', teachUndo);
  $('teach-close').addEventListener('click', requestCapsuleClose);
  for (const field of [$('teach-heard'), $('teach-written')]) {
    field.addEventListener('keydown', e => {
      if (e.key === 'Enter') { e.preventDefault(); teachSave(); }
    });
  }
  teachBox.addEventListener('mousedown', e => {
    if (e.button === 0 && !e.target.closest('button, input')) send({ type: 'drag' });
  });
  // Pointing at or focusing a learned correction means the user is reading it: keep it open.
  teachBox.addEventListener('pointerenter', closeCapsuleTimer);
  teachBox.addEventListener('focusin', closeCapsuleTimer);

  // While a capture is armed every key goes to the host, before any control sees it.
  document.addEventListener('keydown', e => {
    if (!state.pageCaptureWhich) return;
    if (!e.repeat) send({ type: 'capture_key', which: state.pageCaptureWhich, code: e.code });
    e.preventDefault();
    e.stopPropagation();
  }, true);
  document.addEventListener('keydown', e => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    if (state.teach.open) requestCapsuleClose();
    else send({ type: 'minimize' });
  });
}

wire();
showTab('general');
showPanel('home', false);
redraw();
drawMeetings();
drawHistory();
send({ type: 'ready' });
