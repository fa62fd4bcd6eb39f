// Small helpers of the whole page: elements, the host bridge, the toast, and the panels and tabs.

import { t } from './i18n.js';
import { LIMITS, state } from './state.js';

// The page's own messages, in English; shown through t().
export const TEXT = {
  unavailable: 'Dictionary state is unavailable. Reopen this window before editing.',
  tooLarge: 'That settings change is too large. Shorten it and try again.',
  tooManyRules: 'The dictionary has too many rules. Remove one before adding another.',
  phraseTooLong: 'A dictionary phrase is too long. Shorten it and try again.',
  documentTooLarge: 'The dictionary is too large. Remove or shorten some rules before saving.',
  changedEditing: 'Dictionary changed outside this window. Reopen it before editing this correction.',
  changedUndoing: 'Dictionary changed outside this window. Reopen it before undoing.',
  dictNoAnswer: 'Quillsong did not confirm that the dictionary was saved. Your list is kept here and saved again at your next change.',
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

const PANELS = ['home', 'triggers', 'language', 'dictionary', 'meetings', 'history', 'behaviour'];

export const $ = id => document.getElementById(id);
export const isObject = v => v !== null && typeof v === 'object' && !Array.isArray(v);
export const clone = v => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
export const utf8Bytes = s => new TextEncoder().encode(String(s)).length;

// JSON text with object members in a fixed order, so equal values compare equal.
function stable(v) {
  if (Array.isArray(v)) return '[' + v.map(stable).join(',') + ']';
  if (isObject(v)) return '{' + Object.keys(v).sort().map(k => JSON.stringify(k) + ':' + stable(v[k])).join(',') + '}';
  return v === undefined ? 'undefined' : JSON.stringify(v);
}
export const same = (a, b) => stable(a) === stable(b);

export function el(tag, props = {}, ...children) {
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

export function send(message) {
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

export function toast(message) {
  const box = $('toast');
  box.textContent = String(message);
  box.hidden = false;
  clearTimeout(state.toastTimer);
  state.toastTimer = setTimeout(() => { box.hidden = true; }, 2800);
}

export function showSavedTip() {
  $('saved-tip').classList.add('on');
  clearTimeout(state.savedTipTimer);
  state.savedTipTimer = setTimeout(() => $('saved-tip').classList.remove('on'), 1400);
}

export function showPanel(name, moveFocus) {
  if (!PANELS.includes(name)) return false;
  for (const panel of document.querySelectorAll('section.panel')) panel.hidden = panel.dataset.panel !== name;
  for (const nav of document.querySelectorAll('.nav')) {
    if (nav.dataset.panel === name) nav.setAttribute('aria-current', 'page');
    else nav.removeAttribute('aria-current');
  }
  $('content').scrollTop = 0;
  document.dispatchEvent(new CustomEvent('qs-panel', { detail: name }));
  if (moveFocus) {
    const head = document.querySelector('#panel-' + name + ' .panel-head');
    if (head) head.focus();
  }
  return true;
}

export function showTab(name) {
  markChosen(document.querySelectorAll('.tab'), 'aria-selected', tab => tab.dataset.tab === name);
  for (const page of document.querySelectorAll('.tab-page')) page.hidden = page.dataset.tabpage !== name;
}

// Marks the chosen item of a set of tabs or radios (attribute aria-selected or aria-checked) and
// makes it the set's only stop of the Tab key; the arrow keys reach the others (rovingFocus).
export function markChosen(items, attribute, isChosen) {
  for (const item of items) {
    const chosen = isChosen(item);
    item.setAttribute(attribute, String(chosen));
    item.tabIndex = chosen ? 0 : -1;
  }
}

// The keys that move within a group: a tab list is a row, where Up and Down are left to the
// page; a radio group takes all four arrows.
const PREVIOUS = { tab: ['ArrowLeft'], radio: ['ArrowLeft', 'ArrowUp'] };
const NEXT = { tab: ['ArrowRight'], radio: ['ArrowRight', 'ArrowDown'] };

// The arrow keys, Home and End move the focus among a tab list's tabs or a radio group's radios,
// wrapping at the ends, and choose the item they reach as a click on it would.
export function rovingFocus(group) {
  group.addEventListener('keydown', e => {
    const item = e.target.closest('[role="tab"], [role="radio"]');
    if (!item || !group.contains(item) || e.altKey || e.ctrlKey || e.metaKey) return;
    const role = item.getAttribute('role');
    const items = [...group.querySelectorAll('[role="' + role + '"]')].filter(i => !i.disabled);
    const at = items.indexOf(item);
    let to;
    if (PREVIOUS[role].includes(e.key)) to = (at - 1 + items.length) % items.length;
    else if (NEXT[role].includes(e.key)) to = (at + 1) % items.length;
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = items.length - 1;
    else return;
    e.preventDefault();
    items[to].focus();
    items[to].click();
  });
}
