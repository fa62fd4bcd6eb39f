// The settings object: its save protocol with the host, and the Settings panel's controls.

import { drawDictionary } from './dictionary.js';
import { drawHome } from './home.js';
import { t } from './i18n.js';
import { drawLanguage } from './language.js';
import { $, TEXT, clone, el, isObject, markChosen, same, send, showSavedTip, toast } from './page.js';
import { state } from './state.js';
import { followOnboarded, showFirstRun, stopTour } from './tour.js';
import { drawTriggers } from './triggers.js';

// Members of the init object that describe the machine, not the settings: never sent back.
const INIT_ONLY = ['devices', 'system', 'hardware', 'os', 'version', 'data_mb', 'panel', 'dict', 'dict_revision', 'dict_error', 'limits', 'catalogue', 'tray_note_given'];

export function settingsSnapshot() {
  const snap = clone(state.cfg);
  for (const k of INIT_ONLY) delete snap[k];
  return snap;
}

export function save(immediate) {
  clearTimeout(state.saveTimer);
  state.saveTimer = null;
  if (immediate) flushSettings();
  else state.saveTimer = setTimeout(flushSettings, 250);
}

function flushSettings() {
  clearTimeout(state.saveTimer);
  state.saveTimer = null;
  const snapshot = settingsSnapshot();
  const base = clone(state.confirmedCfg || snapshot);
  if (state.configLatest && same(snapshot, state.configLatest.snapshot)) return;
  if (!state.configLatest && state.configRequests.size === 0 && same(snapshot, base)) return;
  const id = ++state.configRequestSeq;
  const request = { id, base, snapshot };
  state.configLatest = request;
  state.configRequests.set(id, request);
  if (!send({ type: 'save', request_id: id, config: snapshot })) {
    // Nobody will answer a request that never left: forget it, so the same change can be sent again.
    state.configRequests.delete(id);
    state.configLatest = null;
  }
}

export function onConfigResult(id, ok, generationBound, message, config) {
  const request = state.configRequests.get(id);
  if (!request) return;
  state.configRequests.delete(id);
  if (state.configLatest && state.configLatest.id === id) state.configLatest = null;
  if (generationBound) {
    for (const older of [...state.configRequests.keys()]) {
      if (older < id) {
        state.configRequests.delete(older);
        if (state.configLatest && state.configLatest.id === older) state.configLatest = null;
      }
    }
  }
  const host = Object.assign(clone(request.base), isObject(config) ? clone(config) : {});
  let changed = false;
  for (const key of Object.keys(request.snapshot)) {
    const untouched = same(state.cfg[key], request.snapshot[key]);
    if (!untouched) continue;
    if (!ok && same(request.snapshot[key], request.base[key])) continue;
    if (key in host) {
      if (!same(state.cfg[key], host[key])) { state.cfg[key] = clone(host[key]); changed = true; }
    } else if (key in state.cfg) {
      delete state.cfg[key];
      changed = true;
    }
  }
  state.confirmedCfg = host;
  if (ok) {
    if (changed) redraw();
    showSavedTip();
    return;
  }
  if (!state.cfg.onboarded) {
    stopTour();
    showFirstRun(false);
  }
  redraw();
  toast(message ? String(message) : t(TEXT.actionFailed));
}

function drawDevices() {
  const select = $('input-device');
  select.replaceChildren(el('option', { value: '', text: t('System default') }));
  const devices = Array.isArray(state.cfg.devices) ? state.cfg.devices : [];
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
  const chosen = typeof state.cfg.input_device === 'string' ? state.cfg.input_device : '';
  if (chosen !== '' && !selectors.includes(chosen)) {
    select.append(el('option', { value: chosen, text: t('Previously selected microphone (unavailable)') }));
  }
  select.value = chosen;
}

// The microphones, listed after the init went out, and the stored choice as the host shows it
// against them: a choice the user has not changed since the host confirmed it follows the host's.
// While a save is pending its answer confirms the stored choice instead, which the next list or
// init then shows against the microphones.
export function onDevices(devices, inputDevice) {
  state.cfg.devices = Array.isArray(devices) ? clone(devices) : [];
  const confirmed = state.confirmedCfg;
  const saving = state.saveTimer !== null || state.configRequests.size > 0;
  if (typeof inputDevice === 'string' && confirmed && !saving && same(state.cfg.input_device, confirmed.input_device)) {
    state.cfg.input_device = inputDevice;
    confirmed.input_device = inputDevice;
  }
  drawSettings();
}

// The size of the data folder, measured after the init went out.
export function onDataSize(megabytes) {
  if (!Number.isSafeInteger(megabytes) || megabytes < 0) return;
  state.cfg.data_mb = megabytes;
  drawSettings();
}

export function drawSettings() {
  drawDevices();
  const style = ['classic', 'mini', 'off'].includes(state.cfg.overlay_style) ? state.cfg.overlay_style : 'classic';
  markChosen(document.querySelectorAll('#overlay-style button'), 'aria-checked', b => b.dataset.style === style);
  $('cue-sounds').checked = state.cfg.cue_sounds === true;
  $('ui-lang').value = ['auto', 'en', 'zh', 'es', 'fr', 'de'].includes(state.cfg.ui_lang) ? state.cfg.ui_lang : 'auto';
  $('autostart').checked = state.cfg.autostart === true;
  $('reminders').checked = state.cfg.smart_meeting_reminders === true;
  const ignored = Array.isArray(state.cfg.ignored_meeting_apps) ? state.cfg.ignored_meeting_apps : [];
  $('ignored-row').hidden = ignored.length === 0;
  $('ignored-count').textContent = ignored.length + ' ' + t('ignored');
  $('paste-insert').checked = state.cfg.paste_insert === true;
  $('correction-window').value = String([0, 5000, 8000, 10000, 15000].includes(state.cfg.correction_window_ms) ? state.cfg.correction_window_ms : 8000);
  $('min-record').value = Number.isFinite(state.cfg.min_record_ms) ? String(state.cfg.min_record_ms) : '250';
  const version = typeof state.cfg.version === 'string' ? state.cfg.version : '';
  $('version-text').textContent = 'v' + version;
  $('sys-version').textContent = 'v' + version;
  $('data-size').textContent = (Number.isFinite(state.cfg.data_mb) ? state.cfg.data_mb : 0) + ' MB';
}

export function redraw() {
  drawSettings();
  drawTriggers();
  drawLanguage();
  drawDictionary();
  drawHome();
  followOnboarded(state.cfg.onboarded);
}
