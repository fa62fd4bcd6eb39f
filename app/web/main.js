'use strict';
/* The main window's page: settings, dictionary, meetings, history, first run and the tour.
   It talks to the host only through window.ipc.postMessage and is driven by the host through the
   window.quillsong* functions at the end of this file. Every text from outside is shown as plain
   text (textContent), never as markup. */

// ---------------------------------------------------------------------------------------------
// Fixed data

const SPOKEN_LANGUAGES = [
  ['zh', 'Mandarin Chinese + English', 'Three tested local CPU models'],
  ['hi', 'हिन्दी (Hindi)', 'One tested local CPU model'],
  ['en', 'English', 'Three tested local CPU models'],
  ['ko', '한국어', 'One model · Korean + English, auto-detected (also Japanese, Chinese)'],
  ['ja', '日本語', 'One model · Japanese + English, auto-detected (also Korean, Chinese)'],
  ...[
    ['bg', 'Български'], ['hr', 'Hrvatski'], ['cs', 'Čeština'], ['da', 'Dansk'], ['nl', 'Nederlands'],
    ['et', 'Eesti'], ['fi', 'Suomi'], ['fr', 'Français'], ['de', 'Deutsch'], ['el', 'Ελληνικά'],
    ['hu', 'Magyar'], ['it', 'Italiano'], ['lv', 'Latviešu'], ['lt', 'Lietuvių'], ['mt', 'Malti'],
    ['pl', 'Polski'], ['pt', 'Português (Portugal)'], ['ro', 'Română'], ['sk', 'Slovenčina'],
    ['sl', 'Slovenščina'], ['es', 'Español'], ['sv', 'Svenska'], ['ru', 'Русский'], ['uk', 'Українська'],
  ].map(([code, name]) => [code, name, 'Preview · one model · 25 languages']),
];

const MODEL_CHOICES = {
  zh: [
    ['paraformer-zh', 'Paraformer', 'Fast · 232 MB · lowest resource use'],
    ['sensevoice', 'SenseVoice', 'Balanced · 229 MB · best general Chinese score'],
    ['qwen3-asr-0.6b', 'Qwen3-ASR 0.6B', 'High context · 941 MB · about 2.4 GB RAM'],
  ],
  hi: [['qwen3-asr-0.6b', 'Qwen3-ASR 0.6B', 'Tested Hindi route · 941 MB · higher CPU cost']],
  en: [
    ['sensevoice', 'SenseVoice', 'Fast · 229 MB · best balanced CPU result'],
    ['parakeet-tdt-v3', 'Parakeet TDT v3', 'Fast · 640 MB · shared with 24 European languages'],
    ['qwen3-asr-0.6b', 'Qwen3-ASR 0.6B', 'Most accurate tested local option · 941 MB · slower'],
  ],
};
const SHARED_CJK_MODEL = ['sensevoice', 'SenseVoice', 'Shared Korean/Japanese + English model, auto-detected'];
const SHARED_EU_MODEL = ['parakeet-tdt-v3', 'Parakeet TDT v3', 'Shared 25-language model with automatic detection'];
const DEFAULT_RECOMMENDATIONS = { zh: 'sensevoice', hi: 'qwen3-asr-0.6b', en: 'sensevoice' };

const PANELS = ['home', 'triggers', 'language', 'dictionary', 'meetings', 'history', 'behaviour'];
const TRIGGER_LISTS = ['talk', 'send', 'teach'];
const ROLE_NAMES = { talk: 'push-to-talk', send: 'tap-to-send', teach: 'teach a word' };

const MAC_KEYS = {
  CapsLock: '⇪ Caps Lock', ControlRight: 'Right ⌃', ControlLeft: 'Left ⌃', AltRight: 'Right ⌥ Option',
  AltLeft: 'Left ⌥ Option', ShiftRight: 'Right ⇧', ShiftLeft: 'Left ⇧', MetaRight: 'Right ⌘', MetaLeft: 'Left ⌘',
  Fn: 'Fn', Space: 'Space', Tab: 'Tab', Backquote: '`', ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑',
  ArrowDown: '↓', Delete: '⌦ Delete', Home: 'Home', End: 'End', PageUp: 'Page Up', PageDown: 'Page Down',
};
// The same keys as a Linux keyboard names them.
const PC_KEYS = {
  ...MAC_KEYS,
  CapsLock: 'Caps Lock', ControlRight: 'Right Ctrl', ControlLeft: 'Left Ctrl', AltRight: 'Right Alt',
  AltLeft: 'Left Alt', ShiftRight: 'Right Shift', ShiftLeft: 'Left Shift', MetaRight: 'Right Super',
  MetaLeft: 'Left Super', Delete: 'Delete',
};
const GAMEPAD_BUTTONS = {
  south: 'South / A', east: 'East / B', west: 'West / X', north: 'North / Y', left_shoulder: 'Left shoulder',
  right_shoulder: 'Right shoulder', left_thumb: 'Left stick', right_thumb: 'Right stick', start: 'Start',
  back: 'Back', guide: 'Guide', dpad_up: 'D-pad up', dpad_down: 'D-pad down', dpad_left: 'D-pad left',
  dpad_right: 'D-pad right',
};
const MEDIA_USAGES = {
  205: 'Play / pause', 181: 'Next track', 182: 'Previous track', 183: 'Stop', 226: 'Mute', 233: 'Volume up',
  234: 'Volume down',
};

const MAC_COSTLY_NOTES = {
  'key:AltLeft': 'Bound. Special characters and ⌥ shortcuts move to the right ⌥ Option.',
  'key:AltRight': 'Bound. Special characters and ⌥ shortcuts still work — use the left ⌥ Option.',
  'key:ControlLeft': 'Bound. Control-click and ⌃ shortcuts move to the right ⌃ Control, if your keyboard has one — built-in Mac keyboards do not.',
  'key:ControlRight': 'Bound. Control-click and ⌃ shortcuts still work — use the left ⌃ Control.',
  'key:MetaLeft': 'Bound. Copy, paste and every other ⌘ shortcut move to the right ⌘ Command.',
  'key:MetaRight': 'Bound. Copy, paste and every other ⌘ shortcut still work — use the left ⌘ Command.',
  'key:ShiftLeft': 'Bound. Capitals and Shift-clicks move to the right Shift.',
  'key:ShiftRight': 'Bound. Capitals and Shift-clicks still work — use the left Shift.',
  'key:Tab': 'Bound. Tab stops moving between fields.',
  'key:Space': 'Bound. The space bar stops typing spaces.',
  'key:CapsLock': 'Bound. Caps Lock stops toggling capitals — Shift still works.',
};
const PC_COSTLY_NOTES = {
  ...MAC_COSTLY_NOTES,
  'key:AltLeft': 'Bound. Special characters and Alt shortcuts move to the right Alt.',
  'key:AltRight': 'Bound. Special characters and Alt shortcuts still work — use the left Alt.',
  'key:ControlLeft': 'Bound. Ctrl-click and Ctrl shortcuts move to the right Ctrl, if your keyboard has one — many laptop keyboards do not.',
  'key:ControlRight': 'Bound. Ctrl-click and Ctrl shortcuts still work — use the left Ctrl.',
  'key:MetaLeft': 'Bound. Every Super shortcut moves to the right Super.',
  'key:MetaRight': 'Bound. Every Super shortcut still works — use the left Super.',
};
const MAC_TYPING_KEY = 'Can\'t use letters or digits — try ⌥ ⌃ ⇧ ⌘, an F-key, or an arrow key';
const MAC_UNSUPPORTED = 'That key can\'t be used — try ⌥ ⌃ ⇧ ⌘, an F-key, or an arrow key';
const PC_TYPING_KEY = 'Can\'t use letters or digits — try Alt, Ctrl, Shift, Super, an F-key, or an arrow key';
const PC_UNSUPPORTED = 'That key can\'t be used — try Alt, Ctrl, Shift, Super, an F-key, or an arrow key';

const TEXT = {
  unavailable: 'Dictionary state is unavailable. Reopen this window before editing.',
  tooLarge: 'That settings change is too large. Shorten it and try again.',
  tooManyRules: 'The dictionary has too many rules. Remove one before adding another.',
  phraseTooLong: 'A dictionary phrase is too long. Shorten it and try again.',
  documentTooLarge: 'The dictionary is too large. Remove or shorten some rules before saving.',
  changedEditing: 'Dictionary changed outside this window. Reopen it before editing this correction.',
  changedUndoing: 'Dictionary changed outside this window. Reopen it before undoing.',
  trayNote: 'Quillsong is still running in the tray — click the tray icon to reopen, right-click to quit.',
  pasteOn: 'Compatibility paste is on. Keep it off unless a specific app rejects direct insertion.',
  langSaved: 'Display language saved — reopen this window to apply it.',
  updating: 'Downloading the update — Quillsong will restart on its own in a moment.',
  actionFailed: 'Quillsong could not complete that action.',
  correctionAdded: 'Correction added to Dictionary.',
  captureWaiting: 'Press a key or device button…',
  noSource: 'Select microphone, system audio, or both.',
  deleteMeeting: 'Delete this meeting, its transcript, notes, and retained audio from this device?',
  reminderOff: 'Reminder disabled for this meeting app.',
  lastTalk: 'Bind another key first — talk cannot be left unbound',
  tooManyBindings: 'Too many bindings are already assigned here. Remove one before adding another.',
  clashPrefix: 'That key is already bound to',
};

const LIMIT_NAMES = ['dictionary_rules', 'dictionary_side_utf8_bytes', 'dictionary_document_bytes', 'triggers_per_action', 'ipc_utf8_bytes'];
// Members of the init object that describe the machine, not the settings: never sent back.
const INIT_ONLY = ['devices', 'system', 'hardware', 'os', 'version', 'data_mb', 'panel', 'dict', 'dict_revision', 'dict_error', 'limits'];

// ---------------------------------------------------------------------------------------------
// Page state

const LIMITS = {
  dictionary_rules: 512,
  dictionary_side_utf8_bytes: 16384,
  dictionary_document_bytes: 1048576,
  triggers_per_action: 32,
  ipc_utf8_bytes: 4194304,
};

let cfg = {
  talk: ['mouse_x2'], send: ['mouse_x1'], teach: [], language: 'auto', model: '', input_device: '',
  live_caption: false, paste_insert: false, autostart: false, correction_window_ms: 8000, cue_sounds: true,
  min_record_ms: 250,
};
let confirmedCfg = null;
let saveTimer = null;
let configRequestSeq = 0;
let configLatest = null;
const configRequests = new Map();

let dict = [];
let dictRevision = null;
let dictInFlight = null;
let dictSaveQueued = false;
let dictRequestSeq = 0;

let pageCaptureWhich = null;
const listNotes = {};

const teach = { mode: 'manual', changes: [], timer: null, open: false };
let meetings = defaultMeetings();
let meetingClock = null;
let searchTimer = null;
let reminderCandidate = null;
let historyItems = [];
let lastStatus = {};
let lastAnnouncement = '';
let langNoteTimer = null;
let savedTipTimer = null;
let toastTimer = null;
let purgeTimer = null;
let closeUsed = false;
let copySeq = 0;
const copyButtons = new Map();
let tour = null;
let currentLang = 'en';
let langApplied = false;

window.__qsUpdating = false;
window.__qsUpdateLabel = '';
window.__qsPurgeReset = false;

function defaultMeetings() {
  return { ready: false, active: false, transcribing: false, meetings: [], detail: null, search: [] };
}

// ---------------------------------------------------------------------------------------------
// Small helpers

const $ = id => document.getElementById(id);
const isMac = () => document.documentElement.classList.contains('mac');
const isObject = v => v !== null && typeof v === 'object' && !Array.isArray(v);
const clone = v => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const utf8Bytes = s => new TextEncoder().encode(String(s)).length;

// JSON text with object members in a fixed order, so equal values compare equal.
function stable(v) {
  if (Array.isArray(v)) return '[' + v.map(stable).join(',') + ']';
  if (isObject(v)) return '{' + Object.keys(v).sort().map(k => JSON.stringify(k) + ':' + stable(v[k])).join(',') + '}';
  return v === undefined ? 'undefined' : JSON.stringify(v);
}
const same = (a, b) => stable(a) === stable(b);

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k === 'on') for (const [ev, fn] of Object.entries(v)) node.addEventListener(ev, fn);
    else if (k.startsWith('aria-') || k.startsWith('data-') || k === 'role' || k === 'title') node.setAttribute(k, v);
    else node[k] = v;
  }
  for (const c of children) if (c !== null && c !== undefined) node.append(c);
  return node;
}

function send(message) {
  const text = JSON.stringify(message);
  if (utf8Bytes(text) > LIMITS.ipc_utf8_bytes) {
    toast(t(TEXT.tooLarge));
    return false;
  }
  if (!window.ipc || typeof window.ipc.postMessage !== 'function') return false;
  try {
    window.ipc.postMessage(text);
  } catch (err) {
    return false;
  }
  return true;
}

function toast(message) {
  const box = $('toast');
  box.textContent = String(message);
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; }, 2800);
}

function showSavedTip() {
  $('saved-tip').classList.add('on');
  clearTimeout(savedTipTimer);
  savedTipTimer = setTimeout(() => $('saved-tip').classList.remove('on'), 1400);
}

// ---------------------------------------------------------------------------------------------
// Display language

function t(text) {
  const table = window.QS_I18N && window.QS_I18N[currentLang];
  return (table && Object.prototype.hasOwnProperty.call(table, text)) ? table[text] : text;
}

function detectLang() {
  const code = String(navigator.language || '').slice(0, 2).toLowerCase();
  return window.QS_I18N && window.QS_I18N[code] ? code : 'en';
}

function setLang(pref) {
  currentLang = (!pref || pref === 'auto') ? detectLang() : String(pref);
}

function applyLang() {
  document.documentElement.lang = currentLang;
  const table = window.QS_I18N && window.QS_I18N[currentLang];
  if (!table) return;
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT, {
    acceptNode: n => (!n.parentElement || /^(SCRIPT|STYLE)$/.test(n.parentElement.nodeName) || n.parentElement.closest('[translate="no"]'))
      ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT,
  });
  const nodes = [];
  while (walker.nextNode()) nodes.push(walker.currentNode);
  for (const node of nodes) {
    const trimmed = node.nodeValue.trim();
    if (trimmed && Object.prototype.hasOwnProperty.call(table, trimmed)) {
      const lead = node.nodeValue.match(/^\s*/)[0];
      const tail = node.nodeValue.match(/\s*$/)[0];
      node.nodeValue = lead + table[trimmed] + tail;
    }
  }
  for (const attr of ['placeholder', 'title', 'aria-label']) {
    for (const node of document.querySelectorAll('[' + attr + ']')) {
      const value = node.getAttribute(attr);
      if (Object.prototype.hasOwnProperty.call(table, value)) node.setAttribute(attr, table[value]);
    }
  }
  document.title = t(document.title);
}

// ---------------------------------------------------------------------------------------------
// Pure functions (also used by the tests)

function hex(n, width) {
  const s = Number(n).toString(16);
  return width ? s.toUpperCase().padStart(width, '0') : s;
}

function labelFor(code) {
  const c = code === undefined || code === null ? '' : String(code);
  if (c === '' || c === 'off') return t('Off');
  if (c === 'mouse_x2') return t('Mouse fwd (X2)');
  if (c === 'mouse_x1') return t('Mouse back (X1)');
  if (c.startsWith('key:')) {
    const name = c.slice(4);
    const table = isMac() ? MAC_KEYS : PC_KEYS;
    return Object.prototype.hasOwnProperty.call(table, name) ? t(table[name]) : name;
  }
  if (c.startsWith('trigger:')) return triggerLabel(c.slice(8));
  return c;
}

function deviceSuffix(device) {
  if (!isObject(device)) return '';
  if (typeof device.serial === 'string' && device.serial !== '') return ' · ' + device.serial;
  if (Number.isInteger(device.vendor_id) && Number.isInteger(device.product_id)) {
    return ' · ' + hex(device.vendor_id, 4) + ':' + hex(device.product_id, 4);
  }
  return '';
}

function triggerLabel(json) {
  const fallback = t('External device button');
  let value;
  try {
    value = JSON.parse(json);
  } catch (err) {
    return fallback;
  }
  if (!isObject(value)) return fallback;
  if (isObject(value.gamepad_button)) {
    const g = value.gamepad_button;
    const name = GAMEPAD_BUTTONS[g.button];
    if (!name) return fallback;
    return t('Gamepad') + ' · ' + t(name) + deviceSuffix(g.device);
  }
  if (isObject(value.consumer_control)) {
    const m = value.consumer_control;
    if (!Number.isInteger(m.usage)) return fallback;
    const name = MEDIA_USAGES[m.usage] ? t(MEDIA_USAGES[m.usage]) : 'usage 0x' + hex(m.usage);
    return t('Media') + ' · ' + name + deviceSuffix(m.device);
  }
  if (isObject(value.hid_button)) {
    const h = value.hid_button;
    if (!Number.isInteger(h.usage_page) || !Number.isInteger(h.usage)) return fallback;
    let label = 'HID ' + hex(h.usage_page) + ':' + hex(h.usage);
    if (h.control !== undefined && h.control !== null && h.control !== '') label += ' / ' + h.control;
    return label + deviceSuffix(h.device);
  }
  return fallback;
}

// Word totals: as is below 10,000, then thousands ("12.3k", "123k"), then millions ("1.2M").
function shortNumber(n) {
  const v = Math.max(0, Math.floor(Number(n) || 0));
  if (v < 10000) return String(v);
  if (v < 100000) return (Math.floor(v / 100) / 10).toFixed(1) + 'k';
  if (v < 1000000) return Math.floor(v / 1000) + 'k';
  return (Math.floor(v / 100000) / 10).toFixed(1) + 'M';
}

// Minutes as "45m", "1h" or "2h 5m".
function durationText(minutes) {
  const m = Math.max(0, Math.round(Number(minutes) || 0));
  if (m < 60) return m + 'm';
  const h = Math.floor(m / 60);
  const rest = m % 60;
  return h + 'h' + (rest ? ' ' + rest + 'm' : '');
}

// A meeting time as "mm:ss", or "hh:mm:ss" from one hour on.
function clockText(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const two = n => String(n).padStart(2, '0');
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return (h > 0 ? two(h) + ':' : '') + two(m) + ':' + two(s);
}

// Where the tour bubble goes: right of the element when it fits, else left, else below (or
// above when below does not fit); always 12 pixels inside the window.
function tourPlacement(target, bubble, view) {
  const gap = 12;
  const margin = 12;
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, Math.max(lo, hi)));
  const midY = clamp(target.top + target.height / 2 - bubble.height / 2, margin, view.height - bubble.height - margin);
  if (target.left + target.width + gap + bubble.width + margin <= view.width) {
    return { side: 'right', left: target.left + target.width + gap, top: midY };
  }
  if (target.left - gap - bubble.width >= margin) {
    return { side: 'left', left: target.left - gap - bubble.width, top: midY };
  }
  const left = clamp(target.left + target.width / 2 - bubble.width / 2, margin, view.width - bubble.width - margin);
  const below = target.top + target.height + gap;
  if (below + bubble.height + margin <= view.height) return { side: 'below', left, top: below };
  return { side: 'above', left, top: clamp(target.top - gap - bubble.height, margin, view.height - bubble.height - margin) };
}

function validRevision(r) {
  return typeof r === 'string' && /^[0-9a-f]{64}$/.test(r);
}

// Checks the dictionary limits in their order; the text to show, or null.
function dictLimitError(rules) {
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

// ---------------------------------------------------------------------------------------------
// Panels

function showPanel(name, moveFocus) {
  if (!PANELS.includes(name)) return false;
  for (const panel of document.querySelectorAll('section.panel')) panel.hidden = panel.dataset.panel !== name;
  for (const nav of document.querySelectorAll('.nav')) {
    if (nav.dataset.panel === name) nav.setAttribute('aria-current', 'page');
    else nav.removeAttribute('aria-current');
  }
  $('content').scrollTop = 0;
  if (moveFocus) {
    const head = document.querySelector('#panel-' + name + ' .panel-head');
    if (head) head.focus();
  }
  return true;
}

function currentPanel() {
  const on = document.querySelector('section.panel:not([hidden])');
  return on ? on.dataset.panel : null;
}

// ---------------------------------------------------------------------------------------------
// Settings save protocol

function settingsSnapshot() {
  const snap = clone(cfg);
  for (const k of INIT_ONLY) delete snap[k];
  return snap;
}

function save(immediate) {
  clearTimeout(saveTimer);
  saveTimer = null;
  if (immediate) flushSettings();
  else saveTimer = setTimeout(flushSettings, 250);
}

function flushSettings() {
  clearTimeout(saveTimer);
  saveTimer = null;
  const snapshot = settingsSnapshot();
  const base = clone(confirmedCfg || snapshot);
  if (configLatest && same(snapshot, configLatest.snapshot)) return;
  if (!configLatest && configRequests.size === 0 && same(snapshot, base)) return;
  const id = ++configRequestSeq;
  const request = { id, base, snapshot };
  configLatest = request;
  configRequests.set(id, request);
  if (!send({ type: 'save', request_id: id, config: snapshot })) {
    // Nobody will answer a request that never left: forget it, so the same change can be sent again.
    configRequests.delete(id);
    configLatest = null;
  }
}

function onConfigResult(id, ok, generationBound, message, config) {
  const request = configRequests.get(id);
  if (!request) return;
  configRequests.delete(id);
  if (configLatest && configLatest.id === id) configLatest = null;
  if (generationBound) {
    for (const older of [...configRequests.keys()]) {
      if (older < id) {
        configRequests.delete(older);
        if (configLatest && configLatest.id === older) configLatest = null;
      }
    }
  }
  const host = Object.assign(clone(request.base), isObject(config) ? clone(config) : {});
  let changed = false;
  for (const key of Object.keys(request.snapshot)) {
    const untouched = same(cfg[key], request.snapshot[key]);
    if (!untouched) continue;
    if (!ok && same(request.snapshot[key], request.base[key])) continue;
    if (key in host) {
      if (!same(cfg[key], host[key])) { cfg[key] = clone(host[key]); changed = true; }
    } else if (key in cfg) {
      delete cfg[key];
      changed = true;
    }
  }
  confirmedCfg = host;
  if (ok) {
    if (changed) redraw();
    showSavedTip();
    return;
  }
  if (!cfg.onboarded) {
    stopTour();
    showFirstRun(false);
  }
  redraw();
  toast(message ? String(message) : t(TEXT.actionFailed));
}

// ---------------------------------------------------------------------------------------------
// Dictionary

function normalizeRules(rules) {
  return (Array.isArray(rules) ? rules : [])
    .filter(r => Array.isArray(r) && r.length >= 2)
    .map(r => [String(r[0]), String(r[1])]);
}

function dictCommit(heard, written) {
  const h = String(heard).trim();
  const w = String(written).trim();
  if (h === '') return false;
  const rules = dict.map(r => r.slice());
  putRule(rules, h, w);
  const error = dictLimitError(rules);
  if (error) {
    toast(t(error));
    return false;
  }
  dict = rules;
  drawDictionary();
  saveDict();
  return true;
}

function saveDict() {
  if (dictInFlight) {
    dictSaveQueued = true;
    return;
  }
  if (!validRevision(dictRevision)) {
    toast(t(TEXT.unavailable));
    return;
  }
  const error = dictLimitError(dict);
  if (error) {
    toast(t(error));
    return;
  }
  const id = ++dictRequestSeq;
  dictInFlight = { id, snapshot: dict.map(r => r.slice()) };
  dictSaveQueued = false;
  if (!send({ type: 'save_dict', request_id: id, revision: dictRevision, rules: dictInFlight.snapshot })) {
    dictInFlight = null;
  }
}

function onDictionaryResult(answer) {
  const a = isObject(answer) ? answer : {};
  const message = typeof a.msg === 'string' && a.msg !== '' ? a.msg : t(TEXT.unavailable);
  if (!dictInFlight || a.request_id !== dictInFlight.id) {
    if (a.ok !== true) toast(message);
    return;
  }
  const request = dictInFlight;
  dictInFlight = null;
  if (a.ok === true) {
    if (!validRevision(a.revision)) {
      toast(t(TEXT.unavailable));
      return;
    }
    dictRevision = a.revision;
    const edited = !same(dict, request.snapshot);
    if (!edited && Array.isArray(a.rules)) {
      dict = normalizeRules(a.rules);
      drawDictionary();
    }
    showSavedTip();
    if (edited || dictSaveQueued) {
      dictSaveQueued = false;
      saveDict();
    }
    return;
  }
  dictSaveQueued = false;
  if (a.conflict === true && validRevision(a.revision) && Array.isArray(a.rules)) {
    dict = normalizeRules(a.rules);
    dictRevision = a.revision;
    drawDictionary();
  }
  toast(message);
}

function drawDictionary() {
  const n = dict.length;
  $('dict-count').textContent = n + ' ' + t(n === 1 ? 'rule' : 'rules');
  const list = $('dict-list');
  list.replaceChildren();
  dict.forEach((rule, index) => {
    list.append(el('li', {},
      el('span', { text: rule[0] }),
      el('span', { class: 'arrow', text: '→', 'aria-hidden': 'true' }),
      el('span', { text: rule[1] }),
      el('button', {
        type: 'button', class: 'icon-btn', text: '×', 'aria-label': t('Remove'), title: t('Remove'),
        on: { click: () => { dict.splice(index, 1); drawDictionary(); saveDict(); } },
      })));
  });
}

function dictionaryInputKey(event) {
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

function commitDictionaryInputs() {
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

// ---------------------------------------------------------------------------------------------
// Triggers and capture

function triggerList(which) {
  const v = cfg[which];
  if (Array.isArray(v)) return v.filter(x => typeof x === 'string' && x !== '' && x !== 'off');
  if (typeof v === 'string' && v !== '' && v !== 'off') return [v];
  return [];
}

function noteOnList(which, text, ms) {
  const note = listNotes[which];
  if (note) clearTimeout(note.timer);
  listNotes[which] = {
    text,
    timer: ms === Infinity ? null : setTimeout(() => { delete listNotes[which]; drawTriggers(); }, ms || 2600),
  };
  drawTriggers();
}

function clearNote(which) {
  const note = listNotes[which];
  if (note) clearTimeout(note.timer);
  delete listNotes[which];
}

function drawTriggers() {
  for (const which of TRIGGER_LISTS) {
    const box = document.querySelector('.trigger-list[data-list="' + which + '"]');
    box.replaceChildren();
    const note = listNotes[which];
    if (note) {
      box.append(el('span', { class: 'capture-note', text: note.text }));
      continue;
    }
    const codes = triggerList(which);
    if (codes.length === 0) box.append(el('span', { class: 'unbound', text: t('Not bound') }));
    for (const code of codes) {
      box.append(el('span', { class: 'chip key' }, labelFor(code),
        el('button', {
          type: 'button', class: 'x', text: '×', 'aria-label': t('Remove') + ' ' + labelFor(code),
          on: { click: () => removeTrigger(which, code) },
        })));
    }
  }
  const mode = cfg.talk_mode === 'toggle' ? 'toggle' : 'hold';
  for (const b of document.querySelectorAll('#talk-mode button')) b.setAttribute('aria-checked', String(b.dataset.mode === mode));
  drawHomeKeys();
}

function drawHomeKeys() {
  const codes = triggerList('talk');
  const box = $('home-keys');
  box.replaceChildren();
  const shown = codes.length > 2 ? [codes[0], codes[codes.length - 1]] : codes;
  for (const code of shown) box.append(el('span', { class: 'chip key', text: labelFor(code) }));
  if (codes.length > 2) box.append(el('span', { class: 'chip', text: '+' + (codes.length - 2) }));
  if (codes.length === 0) box.append(el('span', { class: 'unbound', text: t('Not bound') }));
  $('home-mode').textContent = t(cfg.talk_mode === 'toggle' ? 'Press to start & stop' : 'Hold to talk');
}

function removeTrigger(which, code) {
  const codes = triggerList(which);
  if (which === 'talk' && codes.length <= 1) {
    noteOnList('talk', t(TEXT.lastTalk));
    return;
  }
  cfg[which] = codes.filter(c => c !== code);
  drawTriggers();
  save();
}

function startCapture(which, button) {
  if (button) button.blur();
  clearNote(which);
  noteOnList(which, t(TEXT.captureWaiting), Infinity);
  pageCaptureWhich = which;
  send({ type: 'capture', which });
}

function disarm(which) {
  if (pageCaptureWhich === which) pageCaptureWhich = null;
  clearNote(which);
}

function costlyNote(code) {
  const notes = isMac() ? MAC_COSTLY_NOTES : PC_COSTLY_NOTES;
  return notes[code] ? t(notes[code]) : null;
}

function onCaptured(target, code) {
  const which = String(target);
  const c = String(code);
  send({ type: 'captured_ack', which, code: c });
  try {
    handleCaptured(which, c);
  } catch (err) {
    send({ type: 'captured_ack', which, code: 'JSERROR:' + (err && err.message ? err.message : String(err)) });
  }
}

function handleCaptured(which, code) {
  if (!TRIGGER_LISTS.includes(which)) throw new Error('unknown trigger list ' + which);
  if (code === 'mouse_click') {
    noteOnList(which, t('A click can\'t be bound — still waiting for a key or device button.'), Infinity);
    return;
  }
  if (code.startsWith('pending:')) {
    noteOnList(which, t('Release to bind') + ' — ' + labelFor(code.slice(8)), Infinity);
    return;
  }
  if (code.startsWith('bound:')) {
    const rest = code.slice(6);
    const colon = rest.indexOf(':');
    const list = rest.slice(0, colon);
    const bound = rest.slice(colon + 1);
    if (list === which) noteOnList(which, labelFor(bound) + ' — ' + t('Already bound here; no need to add it again.'), Infinity);
    else noteOnList(which, t(TEXT.clashPrefix) + ' ' + t(ROLE_NAMES[list] || list), Infinity);
    return;
  }
  if (code === 'timeout') {
    disarm(which);
    noteOnList(which, t('Nothing was pressed — stopped waiting. Click Add to try again.'));
    return;
  }
  if (code === 'chord') {
    noteOnList(which, t(TEXT.captureWaiting), Infinity);
    return;
  }
  if (code === 'typing_key') {
    noteOnList(which, t(isMac() ? MAC_TYPING_KEY : PC_TYPING_KEY), Infinity);
    return;
  }
  if (code === 'unsupported') {
    noteOnList(which, t(isMac() ? MAC_UNSUPPORTED : PC_UNSUPPORTED), Infinity);
    return;
  }
  if (code === '') {
    disarm(which);
    drawTriggers();
    return;
  }
  disarm(which);
  const holder = TRIGGER_LISTS.find(l => l !== which && triggerList(l).includes(code));
  if (holder) {
    send({ type: 'captured_ack', which, code: 'verdict:refused-clash-' + holder });
    noteOnList(which, t(TEXT.clashPrefix) + ' ' + t(ROLE_NAMES[holder]));
    return;
  }
  const codes = triggerList(which);
  if (codes.includes(code)) {
    send({ type: 'captured_ack', which, code: 'verdict:refused-duplicate' });
    noteOnList(which, labelFor(code) + ' — ' + t('Already bound here; no need to add it again.'));
    return;
  }
  if (codes.length >= LIMITS.triggers_per_action) {
    send({ type: 'captured_ack', which, code: 'verdict:refused-limit' });
    noteOnList(which, t(TEXT.tooManyBindings));
    return;
  }
  cfg[which] = codes.concat([code]);
  save();
  send({ type: 'captured_ack', which, code: 'verdict:added-and-saved' });
  drawTriggers();
  const note = costlyNote(code);
  if (note) noteOnList(which, note, 6000);
}

// ---------------------------------------------------------------------------------------------
// Language and model

function recommendedModel(code) {
  if (MODEL_CHOICES[code]) {
    const recs = cfg.hardware && isObject(cfg.hardware.recommendations) ? cfg.hardware.recommendations : {};
    const rec = recs[code];
    return MODEL_CHOICES[code].some(c => c[0] === rec) ? rec : DEFAULT_RECOMMENDATIONS[code];
  }
  return code === 'ko' || code === 'ja' ? SHARED_CJK_MODEL[0] : SHARED_EU_MODEL[0];
}

function effectiveModel(language, model) {
  const choices = MODEL_CHOICES[language];
  if (choices) return choices.some(c => c[0] === model) ? model : recommendedModel(language);
  return recommendedModel(language);
}

function chooseLanguage(code, fromFirstRun) {
  const before = effectiveModel(cfg.language, cfg.model);
  if (!fromFirstRun && code === cfg.language && cfg.onboarded) return;
  const first = !cfg.onboarded;
  cfg.language = code;
  cfg.model = recommendedModel(code);
  cfg.onboarded = true;
  save(true);
  const switched = first || effectiveModel(code, cfg.model) !== before;
  langNote(t(switched ? 'Switching model…' : 'Language preference saved'));
  if (fromFirstRun) {
    showFirstRun(false);
    startTour();
  }
  drawLanguage();
}

function chooseModel(id) {
  if (cfg.model === id && effectiveModel(cfg.language, cfg.model) === id) return;
  const before = effectiveModel(cfg.language, cfg.model);
  cfg.model = id;
  save();
  langNote(t(effectiveModel(cfg.language, id) !== before ? 'Switching model…' : 'Language preference saved'));
  drawLanguage();
}

function langNote(text) {
  $('lang-note').textContent = text;
  clearTimeout(langNoteTimer);
  langNoteTimer = setTimeout(() => { $('lang-note').textContent = ''; }, 4000);
}

function buildLanguageGrid(grid, onChoose) {
  grid.replaceChildren();
  for (const [code, name, tip] of SPOKEN_LANGUAGES) {
    grid.append(el('button', {
      type: 'button', class: 'lang-btn', text: name, title: tip, 'data-lang': code,
      on: { click: () => onChoose(code) },
    }));
  }
}

function drawLanguage() {
  for (const b of document.querySelectorAll('#lang-grid .lang-btn')) {
    b.setAttribute('aria-pressed', String(b.dataset.lang === cfg.language));
  }
  const language = cfg.language;
  const choices = MODEL_CHOICES[language];
  const recommended = recommendedModel(language);
  let name;
  let detail;
  let badge;
  if (choices) {
    const current = effectiveModel(language, cfg.model);
    const choice = choices.find(c => c[0] === current);
    name = choice[1];
    detail = choice[2];
    badge = current === recommended ? 'Recommended' : 'Selected';
  } else {
    const shared = language === 'ko' || language === 'ja' ? SHARED_CJK_MODEL : SHARED_EU_MODEL;
    name = shared[1];
    detail = shared[2];
    badge = 'Automatic';
  }
  $('model-name').textContent = name;
  $('model-detail').textContent = t(detail);
  $('model-badge').textContent = t(badge);
  const box = $('model-choices');
  box.replaceChildren();
  for (const [id, label, info] of choices || []) {
    const current = effectiveModel(language, cfg.model) === id;
    box.append(el('button', {
      type: 'button', class: 'choice', 'aria-pressed': String(current), 'data-model': id,
      on: { click: () => chooseModel(id) },
    }, el('span', {}, el('div', { class: 'model-name', text: label }), el('div', { class: 'muted', text: t(info) })),
    id === recommended ? el('span', { class: 'badge', text: t('Recommended') }) : null));
  }
  $('hardware-line').textContent = typeof cfg.system === 'string' ? cfg.system : '';
}

// ---------------------------------------------------------------------------------------------
// Settings tab controls

function showTab(name) {
  for (const tab of document.querySelectorAll('.tab')) tab.setAttribute('aria-selected', String(tab.dataset.tab === name));
  for (const page of document.querySelectorAll('.tab-page')) page.hidden = page.dataset.tabpage !== name;
}

function drawDevices() {
  const select = $('input-device');
  select.replaceChildren(el('option', { value: '', text: t('System default') }));
  const devices = Array.isArray(cfg.devices) ? cfg.devices : [];
  const selectors = [];
  for (const d of devices) {
    let selector;
    let label;
    if (typeof d === 'string') {
      selector = d;
      label = d;
    } else if (isObject(d)) {
      selector = String(d.selector ?? '');
      label = typeof d.label === 'string' && d.label !== '' ? d.label : t('Microphone');
    } else {
      continue;
    }
    selectors.push(selector);
    select.append(el('option', { value: selector, text: label }));
  }
  const chosen = typeof cfg.input_device === 'string' ? cfg.input_device : '';
  if (chosen !== '' && !selectors.includes(chosen)) {
    select.append(el('option', { value: chosen, text: t('Previously selected microphone (unavailable)') }));
  }
  select.value = chosen;
}

function drawSettings() {
  drawDevices();
  const style = ['classic', 'mini', 'off'].includes(cfg.overlay_style) ? cfg.overlay_style : 'classic';
  for (const b of document.querySelectorAll('#overlay-style button')) b.setAttribute('aria-checked', String(b.dataset.style === style));
  $('cue-sounds').checked = cfg.cue_sounds === true;
  $('ui-lang').value = ['auto', 'en', 'zh', 'es', 'fr', 'de'].includes(cfg.ui_lang) ? cfg.ui_lang : 'auto';
  $('autostart').checked = cfg.autostart === true;
  $('reminders').checked = cfg.smart_meeting_reminders === true;
  const ignored = Array.isArray(cfg.ignored_meeting_apps) ? cfg.ignored_meeting_apps : [];
  $('ignored-row').hidden = ignored.length === 0;
  $('ignored-count').textContent = ignored.length + ' ' + t('ignored');
  $('paste-insert').checked = cfg.paste_insert === true;
  $('correction-window').value = String([0, 5000, 8000, 10000, 15000].includes(cfg.correction_window_ms) ? cfg.correction_window_ms : 8000);
  $('min-record').value = Number.isFinite(cfg.min_record_ms) ? String(cfg.min_record_ms) : '250';
  const version = typeof cfg.version === 'string' ? cfg.version : '';
  $('version-text').textContent = 'v' + version;
  $('sys-version').textContent = 'v' + version;
  $('data-size').textContent = (Number.isFinite(cfg.data_mb) ? cfg.data_mb : 0) + ' MB';
}

function redraw() {
  drawSettings();
  drawTriggers();
  drawLanguage();
  drawDictionary();
  drawHome();
  followOnboarded(cfg.onboarded);
}

// ---------------------------------------------------------------------------------------------
// Status, home, updates

function drawHome() {
  const s = lastStatus;
  const totals = isObject(s.totals) ? s.totals : {};
  $('home-words').textContent = shortNumber(totals.words);
  const title = $('home-title');
  const sub = $('home-sub');
  const minutes = Math.round((Number(totals.chars) || 0) / 200);
  if (s.permissions_ok === false) {
    title.textContent = t('Permissions left to grant');
    sub.textContent = t('Until then Quillsong cannot record speech, see your key, type for you, or confirm the target field.');
  } else if (s.ready === false && !s.meeting_active) {
    title.textContent = t('Getting your speech model');
    sub.textContent = t('After the download, speech recognition can run without a network connection.');
  } else if (minutes >= 1) {
    title.replaceChildren(t('About') + ' ', el('em', { text: durationText(minutes) }), ' ' + t('of typing at 200 characters per minute'));
    sub.textContent = (Number(totals.dictations) || 0) + ' ' + t('dictations so far') + ' · ' + historyItems.length + ' ' + t('this session');
  } else {
    title.textContent = t('Quillsong is ready');
    sub.textContent = t('Works with most supported desktop text fields');
  }
  const model = typeof s.model === 'string' ? s.model : '';
  const head = model.split(' · ')[0];
  $('home-model').textContent = head !== '' ? head : t('Automatic');
}

function onStatus(s) {
  lastStatus = isObject(s) ? s : {};
  const setupBanner = $('setup-banner');
  const notReady = lastStatus.ready === false && !lastStatus.meeting_active;
  setupBanner.hidden = !notReady;
  const d = isObject(lastStatus.download) ? lastStatus.download : null;
  $('setup-idle').hidden = !!d;
  $('setup-download').hidden = !d;
  if (d) {
    const pct = Math.min(100, Math.max(0, Number(d.pct) || 0));
    const label = typeof d.label === 'string' ? d.label : '';
    $('setup-bar').style.width = pct.toFixed(1) + '%';
    const mb = v => (Number.isFinite(v) ? v : 0);
    $('setup-figures').textContent = Math.round(pct) + '%  ' + mb(d.done) + ' / ' + mb(d.total) + ' MB';
    $('setup-line').textContent = t('Downloading') + ' ' + label + ' …';
    if (notReady) {
      const announcement = t('Downloading') + ' ' + label + ' — ' + Math.floor(pct / 10) * 10 + '%';
      if (announcement !== lastAnnouncement) {
        lastAnnouncement = announcement;
        $('setup-announce').textContent = announcement;
      }
    }
  }
  if (lastStatus.onboarded === false) {
    if (!tour) showFirstRun(true);
  } else if (lastStatus.onboarded === true) {
    showFirstRun(false);
  }
  if (Array.isArray(lastStatus.history)) {
    historyItems = lastStatus.history;
    drawHistory();
  }
  const model = typeof lastStatus.model === 'string' ? lastStatus.model : '';
  $('pill-model').textContent = model;
  $('pill-sep').hidden = model === '';
  $('perm-banner').hidden = lastStatus.permissions_ok !== false;
  let pill = 'Ready';
  if (lastStatus.listening) pill = 'Listening';
  else if (lastStatus.meeting_transcribing) pill = 'Transcribing meeting';
  else if (lastStatus.meeting_active) pill = 'Recording meeting';
  else if (lastStatus.permissions_ok === false) pill = 'Needs permission';
  else if (lastStatus.ready === false) pill = 'Starting…';
  $('pill-status').textContent = t(pill);
  $('pill').classList.toggle('listening', !!lastStatus.listening);
  if (typeof lastStatus.update_check === 'string') {
    const check = lastStatus.update_check;
    $('update-note').textContent = t(check === 'newer' ? 'An update is available' : check === 'current' ? 'You have the latest version' : 'Could not check — are you online?');
  }
  drawUpdateButton(isObject(lastStatus.update) ? lastStatus.update : null);
  drawHome();
}

let updateOffer = null;
function drawUpdateButton(offer) {
  updateOffer = offer;
  const button = $('update-btn');
  if (!offer) {
    if (!window.__qsUpdating) button.hidden = true;
    return;
  }
  button.hidden = false;
  if (!window.__qsUpdating) button.textContent = t('Update') + ' ' + String(offer.version ?? '') + ' ↓';
  button.title = typeof offer.notes === 'string' ? offer.notes : '';
}

function startUpdate() {
  if (window.__qsUpdating || !updateOffer) return;
  const button = $('update-btn');
  window.__qsUpdating = true;
  window.__qsUpdateLabel = button.textContent;
  send({ type: 'update', url: String(updateOffer.url ?? '') });
  button.textContent = t('Updating…');
  toast(t(TEXT.updating));
}

function resetPurge() {
  clearTimeout(purgeTimer);
  purgeTimer = null;
  const button = $('purge-data');
  button.textContent = t('Remove…');
  button.disabled = false;
  delete button.dataset.armed;
}

function purgeClick() {
  const button = $('purge-data');
  if (button.dataset.armed === 'yes') {
    clearTimeout(purgeTimer);
    purgeTimer = null;
    button.dataset.armed = 'sent';
    button.textContent = t('Removing…');
    window.__qsPurgeReset = true;
    send({ type: 'purge_data' });
    return;
  }
  if (button.dataset.armed === 'sent') return;
  button.dataset.armed = 'yes';
  button.textContent = t('Remove and quit?');
  purgeTimer = setTimeout(resetPurge, 6000);
}

function closeWindow() {
  if (closeUsed) {
    send({ type: 'close' });
    return;
  }
  closeUsed = true;
  toast(t(TEXT.trayNote));
  setTimeout(() => send({ type: 'close' }), 1500);
}

// ---------------------------------------------------------------------------------------------
// Teach capsule

function openCapsule() {
  $('teach').hidden = false;
  teach.open = true;
}

function closeCapsuleTimer() {
  clearTimeout(teach.timer);
  teach.timer = null;
}

function requestCapsuleClose() {
  closeCapsuleTimer();
  send({ type: 'teach_popup_close' });
}

function resetCapsule() {
  closeCapsuleTimer();
  teach.mode = 'manual';
  teach.changes = [];
  $('teach-label').textContent = t('Teach a word');
  $('teach-save').textContent = t('Save');
  $('teach-undo').hidden = true;
}

function onTeach(text, exact) {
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

function onTeachClosed() {
  $('teach').hidden = true;
  teach.open = false;
  resetCapsule();
  $('teach-heard').value = '';
  $('teach-written').value = '';
  onTeachPresentation(false);
}

function onTeachPresentation(capsule) {
  document.documentElement.classList.toggle('capsule', !!capsule);
}

function showLearned(changes) {
  resetCapsule();
  teach.mode = 'learned';
  teach.changes = changes;
  $('teach-label').textContent = t('Learned correction') + (changes.length > 1 ? ' · 1/' + changes.length : '');
  $('teach-save').textContent = t('Keep');
  $('teach-undo').hidden = false;
  $('teach-heard').value = changes[0].from;
  $('teach-written').value = changes[0].to;
  openCapsule();
  teach.timer = setTimeout(requestCapsuleClose, 8000);
}

function teachSave() {
  const heardField = $('teach-heard');
  const writtenField = $('teach-written');
  const heard = heardField.value.trim();
  const written = writtenField.value.trim();
  if (heard === '') { heardField.focus(); return; }
  if (written === '') { writtenField.focus(); return; }
  if (teach.mode === 'manual') {
    if (dictCommit(heard, written)) requestCapsuleClose();
    return;
  }
  const rules = dict.map(r => r.slice());
  if (!rollBackChange(rules, teach.changes[0])) {
    toast(t(TEXT.changedEditing));
    return;
  }
  putRule(rules, heard, written);
  const error = dictLimitError(rules);
  if (error) {
    toast(t(error));
    return;
  }
  dict = rules;
  drawDictionary();
  saveDict();
  requestCapsuleClose();
}

function teachUndo() {
  const rules = dict.map(r => r.slice());
  for (let i = teach.changes.length - 1; i >= 0; i--) {
    if (!rollBackChange(rules, teach.changes[i])) {
      toast(t(TEXT.changedUndoing));
      return;
    }
  }
  dict = rules;
  drawDictionary();
  saveDict();
  requestCapsuleClose();
}

function onCorrectionResult(answer) {
  const a = isObject(answer) ? answer : {};
  if (validRevision(a.revision) && Array.isArray(a.rules) && !dictInFlight) {
    dict = normalizeRules(a.rules);
    dictRevision = a.revision;
    drawDictionary();
  }
  const changes = (Array.isArray(a.changes) ? a.changes : [])
    .map(c => ({
      from: isObject(c) && c.from != null ? String(c.from) : '',
      to: isObject(c) && c.to != null ? String(c.to) : '',
      previous: isObject(c) && Array.isArray(c.previous) && c.previous.length === 2 ? c.previous.map(String) : null,
    }))
    .filter(c => c.from !== '' && c.to !== '');
  if (a.ok === true && Array.isArray(a.changes) && a.changes.length > 0) {
    if (dictInFlight) requestCapsuleClose();
    else if (changes.length > 0) showLearned(changes);
    else requestCapsuleClose();
  }
  toast(typeof a.msg === 'string' && a.msg !== '' ? a.msg : t(TEXT.correctionAdded));
}

// ---------------------------------------------------------------------------------------------
// History

function historyEntry(item) {
  if (Array.isArray(item)) return { at: Number(item[0]) || 0, text: item[1] == null ? '' : String(item[1]) };
  if (isObject(item)) return { at: Number(item.at) || 0, text: item.text == null ? '' : String(item.text) };
  return null;
}

function localTime(seconds) {
  const d = new Date(seconds * 1000);
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

function copyText(text, button) {
  const id = 'copy-' + (++copySeq);
  copyButtons.set(id, { button, label: button.textContent });
  send({ type: 'copy', text, id });
}

function drawHistory() {
  const entries = historyItems.map(historyEntry).filter(Boolean);
  const ordered = entries.map((e, i) => [e, i]).sort((a, b) => b[0].at - a[0].at || b[1] - a[1]).map(x => x[0]);
  const list = $('history-list');
  list.replaceChildren();
  for (const entry of ordered) {
    const textNode = el('span', { class: 'history-text', text: entry.text });
    const copy = el('button', { type: 'button', class: 'btn small', text: t('Copy') });
    copy.addEventListener('click', () => copyText(entry.text, copy));
    const teachButton = el('button', { type: 'button', class: 'btn small', text: t('Teach') });
    teachButton.addEventListener('mousedown', e => e.preventDefault());
    teachButton.addEventListener('click', () => {
      const selection = window.getSelection();
      const picked = selection ? selection.toString().trim() : '';
      const inside = picked !== '' && selection.rangeCount > 0 && textNode.contains(selection.getRangeAt(0).commonAncestorContainer);
      onTeach(inside ? picked : entry.text, inside);
    });
    list.append(el('li', {}, el('span', { class: 'time', text: localTime(entry.at) }), textNode, teachButton, copy));
  }
  $('history-empty').hidden = ordered.length > 0;
  $('history-count').textContent = ordered.length + ' ' + t(ordered.length === 1 ? 'dictation' : 'dictations');
  $('history-count').hidden = ordered.length === 0;
}

function onCopyResult(id, ok, message) {
  const entry = copyButtons.get(String(id));
  if (!entry) {
    if (!ok) toast(String(message ?? ''));
    return;
  }
  copyButtons.delete(String(id));
  if (ok) {
    entry.button.textContent = t('Copied');
    setTimeout(() => { entry.button.textContent = entry.label; }, 1400);
  } else {
    entry.button.textContent = entry.label;
    toast(String(message ?? ''));
  }
}

// ---------------------------------------------------------------------------------------------
// Meetings

const STATUS_NAMES = { recording: 'Recording', processing: 'Processing', completed: 'Completed', interrupted: 'Interrupted', failed: 'Failed' };

function meetingDate(ms) {
  const d = new Date(Number(ms) || 0);
  const two = n => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
}

function statusName(s) {
  return t(STATUS_NAMES[s] || String(s ?? ''));
}

function onMeetings(state) {
  meetings = Object.assign(defaultMeetings(), isObject(state) ? state : {});
  drawMeetings();
}

function drawLiveLine() {
  const m = meetings;
  if (!m.active) return;
  const elapsed = m.__startedAt === undefined ? 0 : Date.now() - m.__startedAt;
  $('live-line').textContent = clockText(elapsed) + ' · ' + t(m.transcribing ? 'transcribing a local segment' : 'recording locally');
}

function drawMeetings() {
  const m = meetings;
  $('meeting-start-box').hidden = !!m.active;
  $('meeting-live').hidden = !m.active;
  $('meeting-import').disabled = !!m.active;
  clearInterval(meetingClock);
  meetingClock = null;
  if (m.active) {
    m.__startedAt = Date.now() - (Number(m.elapsed_ms) || 0);
    const title = isObject(m.detail) && typeof m.detail.title === 'string' && m.detail.title !== '' ? m.detail.title : t('Meeting in progress');
    $('live-title').textContent = title;
    drawLiveLine();
    meetingClock = setInterval(drawLiveLine, 1000);
  }
  const message = $('meeting-message');
  if (typeof m.error === 'string' && m.error !== '') {
    message.textContent = m.error;
    message.classList.add('error');
  } else {
    message.textContent = typeof m.notice === 'string' ? m.notice : '';
    message.classList.remove('error');
  }
  drawMeetingList();
  drawMeetingDetail();
}

function drawMeetingList() {
  const searching = $('meeting-search').value !== '';
  const list = $('meeting-list');
  list.replaceChildren();
  const items = searching ? (Array.isArray(meetings.search) ? meetings.search : []) : (Array.isArray(meetings.meetings) ? meetings.meetings : []);
  for (const item of items) {
    if (!isObject(item)) continue;
    const title = String(item.title ?? '');
    let body;
    if (searching) {
      const excerpt = Array.from(String(item.excerpt ?? '')).slice(0, 90).join('');
      body = [el('span', {}, el('span', { text: title }), el('span', { class: 'excerpt', text: excerpt }))];
    } else {
      body = [el('span', { text: title }),
        el('span', { class: 'muted', text: meetingDate(item.created_at_ms) + ' · ' + clockText(item.duration_ms) + ' · ' + statusName(item.status) })];
    }
    list.append(el('li', {}, el('button', {
      type: 'button', 'data-id': String(item.id ?? ''),
      on: { click: () => send({ type: 'meeting_select', id: String(item.id ?? '') }) },
    }, ...body)));
  }
  $('meeting-empty').textContent = items.length ? '' : t(searching ? 'No local meetings match this search.' : 'No meetings yet. Record one or import an audio file.');
}

function noteLines(heading, notes, line) {
  if (!Array.isArray(notes) || notes.length === 0) return [];
  return [el('h3', { text: t(heading) }), el('ul', {}, ...notes.filter(isObject).map(n => el('li', {}, line(n))))];
}

function drawMeetingDetail() {
  const box = $('meeting-detail');
  const d = meetings.detail;
  box.replaceChildren();
  if (!isObject(d)) {
    box.hidden = true;
    return;
  }
  box.hidden = false;
  const id = String(d.id ?? '');
  const title = el('input', { type: 'text', class: 'detail-title', maxLength: 512, value: String(d.title ?? ''), 'aria-label': t('Meeting title') });
  title.addEventListener('change', () => {
    const value = title.value.trim();
    if (value !== '' && value !== String(d.title ?? '')) send({ type: 'meeting_rename', id, title: value });
  });
  const exportList = el('select', { 'aria-label': t('Export') },
    el('option', { value: '', text: t('Export…') }),
    el('option', { value: 'md', text: 'Markdown' }),
    el('option', { value: 'txt', text: t('Text') }),
    el('option', { value: 'json', text: 'JSON' }),
    el('option', { value: 'srt', text: 'SRT' }));
  exportList.addEventListener('change', () => {
    const format = exportList.value;
    exportList.value = '';
    if (format) send({ type: 'meeting_export', id, format });
  });
  const bookmark = el('button', { type: 'button', class: 'btn small', text: t('Bookmark') });
  bookmark.addEventListener('click', () => {
    const answer = window.prompt(t('Bookmark label'), t('Bookmark'));
    if (answer === null) return;
    const label = answer.trim();
    if (label === '') return;
    const atMs = meetings.active ? (meetings.__startedAt === undefined ? 0 : Date.now() - meetings.__startedAt) : Number(d.duration_ms) || 0;
    send({ type: 'meeting_bookmark', id, at_ms: Math.max(0, Math.floor(atMs)), label });
  });
  const remove = el('button', { type: 'button', class: 'btn small danger', text: t('Delete') });
  remove.addEventListener('click', () => {
    if (window.confirm(t(TEXT.deleteMeeting))) send({ type: 'meeting_delete', id });
  });
  const meta = meetingDate(d.started_at_ms || d.created_at_ms) + ' · ' + clockText(d.duration_ms) + ' · ' + statusName(d.status);
  box.append(title, el('div', { class: 'muted', text: meta }), el('div', { class: 'detail-tools' }, exportList, bookmark, remove));

  const stamp = ms => '[' + clockText(ms) + '] ';
  const summary = isObject(d.summary) ? d.summary : {};
  const noteText = n => stamp(n.at_ms) + String(n.text ?? '');
  box.append(...noteLines('Summary', summary.overview, noteText));
  box.append(...noteLines('Decisions', summary.decisions, noteText));
  box.append(...noteLines('Action items', summary.action_items, item => {
    const source = isObject(item.source) ? item.source : {};
    let text = stamp(source.at_ms) + String(item.text ?? '');
    if (typeof item.owner === 'string' && item.owner !== '') text += ' · ' + t('Owner') + ': ' + item.owner;
    if (typeof item.due === 'string' && item.due !== '') text += ' · ' + t('Due') + ': ' + item.due;
    return text;
  }));
  box.append(...noteLines('Open questions', summary.open_questions, q => stamp(isObject(q.source) ? q.source.at_ms : 0) + String(q.text ?? '')));
  box.append(...noteLines('Bookmarks', d.bookmarks, b => stamp(b.at_ms) + String(b.label ?? '')));
  if (typeof d.error === 'string' && d.error !== '') box.append(el('p', { class: 'error-text', text: d.error }));

  const speakers = new Map((Array.isArray(d.speakers) ? d.speakers : []).filter(isObject).map(s => [String(s.id), String(s.label ?? s.id)]));
  const segments = (Array.isArray(d.segments) ? d.segments : []).filter(isObject).slice()
    .sort((a, b) => (Number(a.start_ms) || 0) - (Number(b.start_ms) || 0) || (Number(a.id) || 0) - (Number(b.id) || 0));
  if (segments.length) {
    box.append(el('h3', { text: t('Transcript') }));
    const list = el('div', { class: 'transcript' });
    for (const s of segments) {
      const speakerId = String(s.speaker_id ?? '');
      const name = speakers.get(speakerId) || speakerId;
      const speaker = el('button', { type: 'button', class: 'speaker', text: name, title: t('Rename speaker') });
      speaker.addEventListener('click', () => {
        const answer = window.prompt(t('Speaker name'), name);
        if (answer === null) return;
        const label = answer.trim();
        if (label !== '') send({ type: 'meeting_rename_speaker', id, speaker_id: speakerId, label });
      });
      const text = String(s.text ?? '');
      const copy = el('button', { type: 'button', class: 'btn small', text: t('Copy') });
      copy.addEventListener('click', () => copyText(text, copy));
      list.append(el('div', { class: 'segment', 'data-segment': String(s.id) },
        el('span', { class: 'time', text: clockText(s.start_ms) }), speaker, el('span', { text }), copy));
    }
    box.append(list);
  }
}

function startMeeting() {
  const mic = $('meeting-mic').checked;
  const system = $('meeting-system').checked;
  if (!mic && !system) {
    const message = $('meeting-message');
    message.textContent = t(TEXT.noSource);
    message.classList.add('error');
    return;
  }
  const title = $('meeting-title').value.trim();
  send({ type: 'meeting_start', title: title || 'Meeting', microphone: mic, system_audio: system, keep_audio: $('meeting-keep').checked });
}

function searchInput() {
  clearTimeout(searchTimer);
  drawMeetingList();
  searchTimer = setTimeout(() => send({ type: 'meeting_search', query: $('meeting-search').value }), 180);
}

// ---------------------------------------------------------------------------------------------
// Meeting reminder

function onMeetingReminder(candidate) {
  if (!isObject(candidate) || typeof candidate.app_key !== 'string' || typeof candidate.app_name !== 'string') return;
  reminderCandidate = candidate;
  $('reminder-text').textContent = t('It looks like a meeting is active in') + ' ' + candidate.app_name + '.';
  $('reminder').hidden = false;
}

function hideReminder() {
  $('reminder').hidden = true;
  reminderCandidate = null;
}

function reminderStart() {
  const candidate = reminderCandidate;
  hideReminder();
  showPanel('meetings', true);
  const title = $('meeting-title');
  if (candidate && title.value === '' && typeof candidate.suggested_title === 'string') {
    title.value = Array.from(candidate.suggested_title).slice(0, 512).join('');
  }
  $('meeting-start').focus();
}

function reminderIgnore() {
  const candidate = reminderCandidate;
  hideReminder();
  if (!candidate) return;
  const ignored = Array.isArray(cfg.ignored_meeting_apps) ? cfg.ignored_meeting_apps.slice() : [];
  if (!ignored.includes(candidate.app_key)) ignored.push(candidate.app_key);
  cfg.ignored_meeting_apps = ignored;
  save(true);
  drawSettings();
  toast(t(TEXT.reminderOff));
}

// ---------------------------------------------------------------------------------------------
// First run and tour

function showFirstRun(on) {
  $('firstrun').hidden = !on;
  $('app').inert = !!on;
}

function followOnboarded(onboarded) {
  if (onboarded === false && !tour) showFirstRun(true);
  else if (onboarded === true) showFirstRun(false);
}

const TOUR_STEPS = [
  { target: () => $('home-keys'), title: 'Hold your key and speak', text: 'Hold this shortcut, speak, and let go. Your words appear where you type.' },
  { target: () => document.querySelector('.nav[data-panel="triggers"]'), title: 'Your shortcuts live here', text: 'Add keys, mouse or device buttons for talking, sending and teaching words.' },
  { target: () => document.querySelector('.nav[data-panel="language"]'), title: 'Choose what you speak', text: 'Pick your language and the local model that suits this computer.' },
  { target: () => document.querySelector('.nav[data-panel="behaviour"]'), title: 'Fine-tune Quillsong here', text: 'Microphone, recording indicator, sounds, corrections and updates.' },
];

function startTour() {
  showPanel('home', false);
  tour = { step: 0 };
  $('tour').hidden = false;
  drawTour();
}

function stopTour() {
  tour = null;
  $('tour').hidden = true;
}

function drawTour() {
  if (!tour) return;
  const step = TOUR_STEPS[tour.step];
  const target = step && step.target();
  if (!target || !target.isConnected || target.getClientRects().length === 0) {
    stopTour();
    return;
  }
  $('tour-step').textContent = t('Tour') + ' · ' + (tour.step + 1) + ' / ' + TOUR_STEPS.length;
  $('tour-title').textContent = t(step.title);
  $('tour-text').textContent = t(step.text);
  $('tour-back').disabled = tour.step === 0;
  $('tour-next').textContent = t(tour.step === TOUR_STEPS.length - 1 ? 'Done' : 'Next');
  const r = target.getBoundingClientRect();
  const ring = $('tour-ring');
  ring.style.left = (r.left - 4) + 'px';
  ring.style.top = (r.top - 4) + 'px';
  ring.style.width = (r.width + 8) + 'px';
  ring.style.height = (r.height + 8) + 'px';
  const bubble = $('tour-bubble');
  const place = tourPlacement(r, { width: bubble.offsetWidth, height: bubble.offsetHeight }, { width: window.innerWidth, height: window.innerHeight });
  bubble.style.left = place.left + 'px';
  bubble.style.top = place.top + 'px';
  bubble.dataset.side = place.side;
}

function tourMove(delta) {
  if (!tour) return;
  const next = tour.step + delta;
  if (next >= TOUR_STEPS.length) {
    stopTour();
    return;
  }
  tour.step = Math.max(0, next);
  drawTour();
}

// ---------------------------------------------------------------------------------------------
// Host calls

function onInit(init) {
  const object = isObject(init) ? init : {};
  if (isObject(object.limits)) {
    for (const name of LIMIT_NAMES) {
      const v = object.limits[name];
      if (Number.isSafeInteger(v) && v > 0) LIMITS[name] = v;
    }
  }
  for (const [k, v] of Object.entries(object)) cfg[k] = clone(v);
  // Translate the fixed texts before any of the user's own texts (rules, history) is on the page.
  if (!langApplied) {
    setLang(cfg.ui_lang);
    applyLang();
    langApplied = true;
  }
  window.quillsongDict(object.dict, object.dict_revision);
  if (typeof object.dict_error === 'string' && object.dict_error !== '') toast(object.dict_error);
  if (typeof object.panel === 'string' && object.panel !== '') showPanel(object.panel, false);
  confirmedCfg = settingsSnapshot();
  for (const id of ['dict-heard', 'dict-written', 'teach-heard', 'teach-written']) $(id).maxLength = LIMITS.dictionary_side_utf8_bytes;
  redraw();
}

window.quillsongInit = onInit;
window.quillsongStatus = onStatus;
window.quillsongConfigResult = onConfigResult;
window.quillsongSettingsResult = (ok, message) => {
  if (ok) showSavedTip();
  else toast(String(message ?? ''));
};
window.quillsongDict = (rules, revision) => {
  dict = normalizeRules(rules);
  dictRevision = typeof revision === 'string' ? revision : null;
  dictInFlight = null;
  dictSaveQueued = false;
  drawDictionary();
};
window.quillsongDictionaryResult = onDictionaryResult;
window.quillsongCorrectionResult = onCorrectionResult;
window.quillsongCaptured = onCaptured;
window.quillsongCopyResult = onCopyResult;
window.quillsongRuntimeError = message => {
  toast(typeof message === 'string' && message !== '' ? message : t(TEXT.actionFailed));
};
window.quillsongUpdateResult = (ok, message) => {
  window.__qsUpdating = false;
  if (window.__qsPurgeReset) {
    window.__qsPurgeReset = false;
    resetPurge();
  }
  if (window.__qsUpdateLabel) $('update-btn').textContent = window.__qsUpdateLabel;
  drawUpdateButton(updateOffer);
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
  historyItems = Array.isArray(items) ? items : [];
  drawHistory();
  drawHome();
};
window.saveDict = saveDict;

// The pure functions, reachable for the page tests.
window.labelFor = labelFor;
window.shortNumber = shortNumber;
window.durationText = durationText;
window.clockText = clockText;
window.tourPlacement = tourPlacement;

// ---------------------------------------------------------------------------------------------
// Wiring

function wire() {
  for (const nav of document.querySelectorAll('.nav')) nav.addEventListener('click', () => showPanel(nav.dataset.panel, false));
  for (const b of document.querySelectorAll('[data-target]')) b.addEventListener('click', () => showPanel(b.dataset.target, true));
  for (const tab of document.querySelectorAll('.tab')) tab.addEventListener('click', () => showTab(tab.dataset.tab));
  for (const b of document.querySelectorAll('[data-pane]')) b.addEventListener('click', () => send({ type: 'permission', pane: b.dataset.pane }));
  for (const b of document.querySelectorAll('[data-add]')) b.addEventListener('click', () => startCapture(b.dataset.add, b));

  const titlebar = $('titlebar');
  titlebar.addEventListener('mousedown', e => {
    if (e.button !== 0 || e.target.closest('button, a, input, select, textarea')) return;
    send({ type: 'drag' });
  });
  titlebar.addEventListener('dblclick', e => {
    if (isMac() && !e.target.closest('button, a, input, select, textarea')) send({ type: 'zoom' });
  });
  $('wb-close').addEventListener('click', closeWindow);
  $('wb-min').addEventListener('click', () => send({ type: 'minimize' }));
  $('wb-zoom').addEventListener('click', () => send({ type: 'zoom' }));

  for (const b of document.querySelectorAll('#talk-mode button')) {
    b.addEventListener('click', () => { cfg.talk_mode = b.dataset.mode; drawTriggers(); save(); });
  }
  for (const b of document.querySelectorAll('#overlay-style button')) {
    b.addEventListener('click', () => { cfg.overlay_style = b.dataset.style; drawSettings(); save(); });
  }
  $('input-device').addEventListener('change', e => { cfg.input_device = e.target.value; save(); });
  $('cue-sounds').addEventListener('change', e => { cfg.cue_sounds = e.target.checked; save(); });
  $('ui-lang').addEventListener('change', e => { cfg.ui_lang = e.target.value; save(); toast(t(TEXT.langSaved)); });
  $('autostart').addEventListener('change', e => { cfg.autostart = e.target.checked; save(); });
  $('reminders').addEventListener('change', e => {
    cfg.smart_meeting_reminders = e.target.checked;
    if (!e.target.checked) hideReminder();
    save();
  });
  $('ignored-clear').addEventListener('click', () => { cfg.ignored_meeting_apps = []; drawSettings(); save(true); });
  $('paste-insert').addEventListener('change', e => {
    cfg.paste_insert = e.target.checked;
    if (e.target.checked) toast(t(TEXT.pasteOn));
    save();
  });
  $('correction-window').addEventListener('change', e => { cfg.correction_window_ms = Number(e.target.value); save(); });
  $('min-record').addEventListener('change', e => {
    const v = e.target.value.trim();
    cfg.min_record_ms = v === '' ? 250 : Math.round(Number(v));
    if (!Number.isFinite(cfg.min_record_ms)) cfg.min_record_ms = 250;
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

  buildLanguageGrid($('lang-grid'), code => chooseLanguage(code, false));
  buildLanguageGrid($('firstrun-grid'), code => chooseLanguage(code, true));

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
    if (!pageCaptureWhich) return;
    if (!e.repeat) send({ type: 'capture_key', which: pageCaptureWhich, code: e.code });
    e.preventDefault();
    e.stopPropagation();
  }, true);
  document.addEventListener('keydown', e => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    if (teach.open) requestCapsuleClose();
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
