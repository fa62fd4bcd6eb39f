// The status the host sends: the title bar, the Home panel, the setup banner, updates, the data
// removal and the page's close step.

import { drawHistory } from './history.js';
import { t } from './i18n.js';
import { durationText, shortNumber } from './labels.js';
import { $, TEXT, el, isObject, send, toast } from './page.js';
import { state } from './state.js';
import { showFirstRun } from './tour.js';
import { drawTriggers } from './triggers.js';

export function drawHome() {
  const s = state.lastStatus;
  const totals = isObject(s.totals) ? s.totals : {};
  $('home-words').textContent = shortNumber(totals.words);
  const title = $('home-title');
  const sub = $('home-sub');
  const minutes = Math.round((Number(totals.chars) || 0) / 200);
  if (s.permissions_ok === false) {
    title.textContent = t('Permissions left to grant');
    sub.textContent = t('Until then Quillsong cannot record speech, see your key, type for you, or confirm the target field.');
  } else if (s.sound_server === false) {
    title.textContent = t('The sound server is not running');
    sub.textContent = t('Quillsong cannot record speech until the sound server is back.');
  } else if (s.ready === false && !s.meeting_active && isObject(s.model_failure)) {
    title.textContent = t('The speech model could not be prepared');
    sub.textContent = String(s.model_failure.text ?? '');
  } else if (s.ready === false && !s.meeting_active) {
    title.textContent = t('Getting your speech model');
    sub.textContent = t('After the download, speech recognition can run without a network connection.');
  } else if (minutes >= 1) {
    title.replaceChildren(t('About') + ' ', el('em', { text: durationText(minutes) }), ' ' + t('of typing at 200 characters per minute'));
    sub.textContent = (Number(totals.dictations) || 0) + ' ' + t('dictations so far') + ' · ' + state.historyItems.length + ' ' + t('this session');
  } else {
    title.textContent = t('Quillsong is ready');
    sub.textContent = t('Works with most supported desktop text fields');
  }
  const model = typeof s.model === 'string' ? s.model : '';
  const head = model.split(' · ')[0];
  // A failure is told by the banner and the title; the card only says the model is not there.
  if (isObject(s.model_failure)) $('home-model').textContent = t('Not ready');
  else $('home-model').textContent = head !== '' ? head : t('Automatic');
}

export function onStatus(s) {
  const heldBefore = JSON.stringify(state.lastStatus.held_triggers ?? []);
  state.lastStatus = isObject(s) ? s : {};
  if (JSON.stringify(state.lastStatus.held_triggers ?? []) !== heldBefore) drawTriggers();
  const setupBanner = $('setup-banner');
  const notReady = state.lastStatus.ready === false && !state.lastStatus.meeting_active;
  setupBanner.hidden = !notReady;
  const d = isObject(state.lastStatus.download) ? state.lastStatus.download : null;
  const failure = !d && isObject(state.lastStatus.model_failure) ? state.lastStatus.model_failure : null;
  $('setup-idle').hidden = !!d || !!failure;
  $('setup-download').hidden = !d;
  drawModelFailure(failure);
  setupBanner.classList.toggle('warn', !!failure);
  if (d) {
    const pct = Math.min(100, Math.max(0, Number(d.pct) || 0));
    const label = typeof d.label === 'string' ? d.label : '';
    $('setup-bar').style.width = pct.toFixed(1) + '%';
    const mb = v => (Number.isFinite(v) ? v : 0);
    $('setup-figures').textContent = Math.round(pct) + '%  ' + mb(d.done) + ' / ' + mb(d.total) + ' MB';
    $('setup-line').textContent = t('Downloading') + ' ' + label + ' …';
    if (notReady) {
      const announcement = t('Downloading') + ' ' + label + ' — ' + Math.floor(pct / 10) * 10 + '%';
      if (announcement !== state.lastAnnouncement) {
        state.lastAnnouncement = announcement;
        $('setup-announce').textContent = announcement;
      }
    }
  }
  if (state.lastStatus.onboarded === false) {
    if (!state.tour) showFirstRun(true);
  } else if (state.lastStatus.onboarded === true) {
    showFirstRun(false);
  }
  if (Array.isArray(state.lastStatus.history)) {
    state.historyItems = state.lastStatus.history;
    drawHistory();
  }
  const model = typeof state.lastStatus.model === 'string' ? state.lastStatus.model : '';
  $('pill-model').textContent = model;
  $('pill-sep').hidden = model === '';
  $('perm-banner').hidden = state.lastStatus.permissions_ok !== false;
  $('server-banner').hidden = state.lastStatus.sound_server !== false;
  $('session-banner').hidden = state.lastStatus.wayland !== true;
  // Without a tray item closing cannot hide the window (nothing could bring it back).
  const tray = state.lastStatus.tray !== false;
  $('tray-badge').textContent = t(tray ? 'Always on' : 'Minimises instead');
  $('tray-note').hidden = tray;
  let pill = 'Ready';
  if (state.lastStatus.listening) pill = 'Listening';
  else if (state.lastStatus.meeting_transcribing) pill = 'Transcribing meeting';
  else if (state.lastStatus.meeting_active) pill = 'Recording meeting';
  else if (state.lastStatus.sound_server === false) pill = 'No sound server';
  else if (state.lastStatus.permissions_ok === false) pill = 'Needs permission';
  else if (state.lastStatus.ready === false) pill = failure ? 'Model failed' : 'Starting…';
  else if (state.lastStatus.wayland === true) pill = 'Limited on Wayland';
  $('pill-status').textContent = t(pill);
  $('pill').classList.toggle('listening', !!state.lastStatus.listening);
  if (typeof state.lastStatus.update_check === 'string') {
    const check = state.lastStatus.update_check;
    $('update-note').textContent = t(check === 'newer' ? 'An update is available' : check === 'current' ? 'You have the latest version' : 'Could not check — are you online?');
  }
  drawUpdateButton(isObject(state.lastStatus.update) ? state.lastStatus.update : null);
  drawHome();
}

// The failed model on the setup banner: what went wrong, when the next attempt comes, and Retry
// where another attempt may help.
function drawModelFailure(failure) {
  $('setup-failed').hidden = !failure;
  const retry = $('model-retry');
  const seconds = failure && Number.isInteger(failure.retry_in_s) ? failure.retry_in_s : null;
  // Retry waits for the outcome of the attempt it asked for: the failure going away, or a new
  // one, told apart by its sequence number (its text and countdown may read as before).
  const sequence = failure ? failure.sequence ?? null : null;
  if (!failure || sequence !== state.retryShownSequence) retry.disabled = false;
  state.retryShownSequence = sequence;
  if (!failure) return;
  $('setup-failed-text').textContent = t('The speech model could not be prepared.') + ' ' + String(failure.text ?? '');
  $('setup-retry-line').textContent = seconds === null ? '' : t('Retrying in') + ' ' + seconds + ' s';
  retry.hidden = failure.retryable !== true;
}

// Asks the host to prepare the model again now; the button waits for the outcome.
export function retryModel() {
  const retry = $('model-retry');
  if (retry.disabled) return;
  retry.disabled = true;
  send({ type: 'model_retry' });
}

export function drawUpdateButton(offer) {
  state.updateOffer = offer;
  const button = $('update-btn');
  if (!offer) {
    if (!window.__qsUpdating) button.hidden = true;
    return;
  }
  button.hidden = false;
  if (!window.__qsUpdating) button.textContent = t('Update') + ' ' + String(offer.version ?? '') + ' ↓';
  button.title = typeof offer.notes === 'string' ? offer.notes : '';
}

export function startUpdate() {
  if (window.__qsUpdating || !state.updateOffer) return;
  const button = $('update-btn');
  window.__qsUpdating = true;
  window.__qsUpdateLabel = button.textContent;
  send({ type: 'update', url: String(state.updateOffer.url ?? '') });
  button.textContent = t('Updating…');
  toast(t(TEXT.updating));
}

export function resetPurge() {
  clearTimeout(state.purgeTimer);
  state.purgeTimer = null;
  const button = $('purge-data');
  button.textContent = t('Remove…');
  button.disabled = false;
  delete button.dataset.armed;
}

export function purgeClick() {
  const button = $('purge-data');
  if (button.dataset.armed === 'yes') {
    clearTimeout(state.purgeTimer);
    state.purgeTimer = null;
    button.dataset.armed = 'sent';
    button.textContent = t('Removing…');
    window.__qsPurgeReset = true;
    send({ type: 'purge_data' });
    return;
  }
  if (button.dataset.armed === 'sent') return;
  button.dataset.armed = 'yes';
  button.textContent = t('Remove and quit?');
  state.purgeTimer = setTimeout(resetPurge, 6000);
}

export function closeWindow() {
  if (state.closeUsed) {
    send({ type: 'close' });
    return;
  }
  state.closeUsed = true;
  toast(t(TEXT.trayNote));
  setTimeout(() => send({ type: 'close' }), 1500);
}
