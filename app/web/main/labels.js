// Names of triggers, numbers, durations and times as the page shows them. Pure functions; the page
// tests also call them through window.

import { t } from './i18n.js';
import { isObject } from './page.js';

// Key names as a Linux keyboard names them, keyed by the host's key names (core/key_names.h; a
// page test checks they agree); any other key shows its own name.
const KEY_NAMES = {
  CapsLock: 'Caps Lock', ControlRight: 'Right Ctrl', ControlLeft: 'Left Ctrl', AltRight: 'Right Alt',
  AltLeft: 'Left Alt', ShiftRight: 'Right Shift', ShiftLeft: 'Left Shift', MetaRight: 'Right Super',
  MetaLeft: 'Left Super', Fn: 'Fn', Space: 'Space', Tab: 'Tab', Backquote: '`', ArrowLeft: '←', ArrowRight: '→',
  ArrowUp: '↑', ArrowDown: '↓', Delete: 'Delete', Home: 'Home', End: 'End', PageUp: 'Page Up', PageDown: 'Page Down',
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

function hex(n, width) {
  const s = Number(n).toString(16);
  return width ? s.toUpperCase().padStart(width, '0') : s;
}

export function labelFor(code) {
  const c = code === undefined || code === null ? '' : String(code);
  if (c === '' || c === 'off') return t('Off');
  if (c === 'mouse_x2') return t('Mouse fwd (X2)');
  if (c === 'mouse_x1') return t('Mouse back (X1)');
  if (c.startsWith('key:')) {
    const name = c.slice(4);
    return Object.prototype.hasOwnProperty.call(KEY_NAMES, name) ? t(KEY_NAMES[name]) : name;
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
export function shortNumber(n) {
  const v = Math.max(0, Math.floor(Number(n) || 0));
  if (v < 10000) return String(v);
  if (v < 100000) return (Math.floor(v / 100) / 10).toFixed(1) + 'k';
  if (v < 1000000) return Math.floor(v / 1000) + 'k';
  return (Math.floor(v / 100000) / 10).toFixed(1) + 'M';
}

// Minutes as "45m", "1h" or "2h 5m".
export function durationText(minutes) {
  const m = Math.max(0, Math.round(Number(minutes) || 0));
  if (m < 60) return m + 'm';
  const h = Math.floor(m / 60);
  const rest = m % 60;
  return h + 'h' + (rest ? ' ' + rest + 'm' : '');
}

// A meeting time as "mm:ss", or "hh:mm:ss" from one hour on.
export function clockText(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const two = n => String(n).padStart(2, '0');
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return (h > 0 ? two(h) + ':' : '') + two(m) + ':' + two(s);
}

