// The Shortcuts panel: the trigger lists, their capture through the host, and the notes a list
// shows instead of its chips.

import { t } from './i18n.js';
import { labelFor } from './labels.js';
import { $, TEXT, el, markChosen, send } from './page.js';
import { save } from './settings.js';
import { LIMITS, state } from './state.js';

const TRIGGER_LISTS = ['talk', 'send', 'teach'];
const ROLE_NAMES = { talk: 'push-to-talk', send: 'tap-to-send', teach: 'teach a word' };

// What binding a key costs the user, said when it is bound.
const COSTLY_NOTES = {
  'key:AltLeft': 'Bound. Special characters and Alt shortcuts move to the right Alt.',
  'key:AltRight': 'Bound. Special characters and Alt shortcuts still work — use the left Alt.',
  'key:ControlLeft': 'Bound. Ctrl-click and Ctrl shortcuts move to the right Ctrl, if your keyboard has one — many laptop keyboards do not.',
  'key:ControlRight': 'Bound. Ctrl-click and Ctrl shortcuts still work — use the left Ctrl.',
  'key:MetaLeft': 'Bound. Every Super shortcut moves to the right Super.',
  'key:MetaRight': 'Bound. Every Super shortcut still works — use the left Super.',
  'key:ShiftLeft': 'Bound. Capitals and Shift-clicks move to the right Shift.',
  'key:ShiftRight': 'Bound. Capitals and Shift-clicks still work — use the left Shift.',
  'key:Tab': 'Bound. Tab stops moving between fields.',
  'key:Space': 'Bound. The space bar stops typing spaces.',
  'key:CapsLock': 'Bound. Caps Lock stops toggling capitals — Shift still works.',
};
const HELD_NOTE = 'Another program holds this key, so it does nothing here. Close that program or choose another key.';
const TYPING_KEY = 'Can\'t use letters or digits — try Alt, Ctrl, Shift, Super, an F-key, or an arrow key';
const UNSUPPORTED = 'That key can\'t be used — try Alt, Ctrl, Shift, Super, an F-key, or an arrow key';

function triggerList(which) {
  const v = state.cfg[which];
  if (Array.isArray(v)) return v.filter(x => typeof x === 'string' && x !== '' && x !== 'off');
  if (typeof v === 'string' && v !== '' && v !== 'off') return [v];
  return [];
}

// The bound controls another program holds, as the host last said.
function heldCodes() {
  const held = state.lastStatus.held_triggers;
  return Array.isArray(held) ? held.filter(x => typeof x === 'string') : [];
}

// A bound key's chip; one another program holds says so.
function keyChip(code, ...extra) {
  if (!heldCodes().includes(code)) return el('span', { class: 'chip key' }, labelFor(code), ...extra);
  return el('span', { class: 'chip key held', title: t(HELD_NOTE) }, labelFor(code),
    el('span', { class: 'held-note', text: t('held by another program') }), ...extra);
}

function noteOnList(which, text, ms) {
  const note = state.listNotes[which];
  if (note) clearTimeout(note.timer);
  state.listNotes[which] = {
    text,
    timer: ms === Infinity ? null : setTimeout(() => { delete state.listNotes[which]; drawTriggers(); }, ms || 2600),
  };
  drawTriggers();
}

function clearNote(which) {
  const note = state.listNotes[which];
  if (note) clearTimeout(note.timer);
  delete state.listNotes[which];
}

export function drawTriggers() {
  for (const which of TRIGGER_LISTS) {
    const box = document.querySelector('.trigger-list[data-list="' + which + '"]');
    box.replaceChildren();
    const note = state.listNotes[which];
    if (note) {
      box.append(el('span', { class: 'capture-note', text: note.text }));
      continue;
    }
    const codes = triggerList(which);
    if (codes.length === 0) box.append(el('span', { class: 'unbound', text: t('Not bound') }));
    for (const code of codes) {
      box.append(keyChip(code,
        el('button', {
          type: 'button', class: 'x', text: '×', 'aria-label': t('Remove') + ' ' + labelFor(code),
          on: { click: () => removeTrigger(which, code) },
        })));
    }
  }
  const mode = state.cfg.talk_mode === 'toggle' ? 'toggle' : 'hold';
  markChosen(document.querySelectorAll('#talk-mode button'), 'aria-checked', b => b.dataset.mode === mode);
  drawHomeKeys();
}

function drawHomeKeys() {
  const codes = triggerList('talk');
  const box = $('home-keys');
  box.replaceChildren();
  const shown = codes.length > 2 ? [codes[0], codes[codes.length - 1]] : codes;
  for (const code of shown) box.append(keyChip(code));
  if (codes.length > 2) box.append(el('span', { class: 'chip', text: '+' + (codes.length - 2) }));
  if (codes.length === 0) box.append(el('span', { class: 'unbound', text: t('Not bound') }));
  const held = codes.filter(code => heldCodes().includes(code));
  const note = $('home-held');
  note.hidden = held.length === 0;
  note.textContent = held.length === 0 ? '' : held.map(labelFor).join(', ') + ' — ' + t(HELD_NOTE);
  $('home-mode').textContent = t(state.cfg.talk_mode === 'toggle' ? 'Press to start & stop' : 'Hold to talk');
}

function removeTrigger(which, code) {
  const codes = triggerList(which);
  if (which === 'talk' && codes.length <= 1) {
    noteOnList('talk', t(TEXT.lastTalk));
    return;
  }
  state.cfg[which] = codes.filter(c => c !== code);
  drawTriggers();
  save();
}

export function startCapture(which, button) {
  if (button) button.blur();
  clearNote(which);
  noteOnList(which, t(TEXT.captureWaiting), Infinity);
  state.pageCaptureWhich = which;
  send({ type: 'capture', which });
}

function disarm(which) {
  if (state.pageCaptureWhich === which) state.pageCaptureWhich = null;
  clearNote(which);
}

function costlyNote(code) {
  return COSTLY_NOTES[code] ? t(COSTLY_NOTES[code]) : null;
}

export function onCaptured(target, code) {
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
    noteOnList(which, t(TYPING_KEY), Infinity);
    return;
  }
  if (code === 'unsupported') {
    noteOnList(which, t(UNSUPPORTED), Infinity);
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
  state.cfg[which] = codes.concat([code]);
  save();
  send({ type: 'captured_ack', which, code: 'verdict:added-and-saved' });
  drawTriggers();
  const note = costlyNote(code);
  if (note) noteOnList(which, note, 6000);
}
