// The Meetings panel and the meeting reminder.

import { copyText } from './history.js';
import { t } from './i18n.js';
import { clockText } from './labels.js';
import { $, TEXT, el, isObject, send, showPanel, toast } from './page.js';
import { drawSettings, save } from './settings.js';
import { defaultMeetings, state } from './state.js';

const STATUS_NAMES = { recording: 'Recording', processing: 'Processing', completed: 'Completed', interrupted: 'Interrupted', failed: 'Failed' };

function meetingDate(ms) {
  const d = new Date(Number(ms) || 0);
  const two = n => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
}

function statusName(s) {
  return t(STATUS_NAMES[s] || String(s ?? ''));
}

export function onMeetings(update) {
  state.meetings = Object.assign(defaultMeetings(), isObject(update) ? update : {});
  drawMeetings();
}

function drawLiveLine() {
  const m = state.meetings;
  if (!m.active) return;
  const elapsed = m.__startedAt === undefined ? 0 : Date.now() - m.__startedAt;
  $('live-line').textContent = clockText(elapsed) + ' · ' + t(m.transcribing ? 'transcribing a local segment' : 'recording locally');
}

export function drawMeetings() {
  const m = state.meetings;
  $('meeting-start-box').hidden = !!m.active;
  $('meeting-live').hidden = !m.active;
  $('meeting-import').disabled = !!m.active;
  clearInterval(state.meetingClock);
  state.meetingClock = null;
  if (m.active) {
    m.__startedAt = Date.now() - (Number(m.elapsed_ms) || 0);
    const title = isObject(m.detail) && typeof m.detail.title === 'string' && m.detail.title !== '' ? m.detail.title : t('Meeting in progress');
    $('live-title').textContent = title;
    drawLiveLine();
    state.meetingClock = setInterval(drawLiveLine, 1000);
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
  const items = searching ? (Array.isArray(state.meetings.search) ? state.meetings.search : []) : (Array.isArray(state.meetings.meetings) ? state.meetings.meetings : []);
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
  const d = state.meetings.detail;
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
    const atMs = state.meetings.active ? (state.meetings.__startedAt === undefined ? 0 : Date.now() - state.meetings.__startedAt) : Number(d.duration_ms) || 0;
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

export function startMeeting() {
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

export function searchInput() {
  clearTimeout(state.searchTimer);
  drawMeetingList();
  state.searchTimer = setTimeout(() => send({ type: 'meeting_search', query: $('meeting-search').value }), 180);
}

export function onMeetingReminder(candidate) {
  if (!isObject(candidate) || typeof candidate.app_key !== 'string' || typeof candidate.app_name !== 'string') return;
  state.reminderCandidate = candidate;
  $('reminder-text').textContent = t('It looks like a meeting is active in') + ' ' + candidate.app_name + '.';
  $('reminder').hidden = false;
}

export function hideReminder() {
  $('reminder').hidden = true;
  state.reminderCandidate = null;
}

export function reminderStart() {
  const candidate = state.reminderCandidate;
  hideReminder();
  showPanel('meetings', true);
  const title = $('meeting-title');
  if (candidate && title.value === '' && typeof candidate.suggested_title === 'string') {
    title.value = Array.from(candidate.suggested_title).slice(0, 512).join('');
  }
  $('meeting-start').focus();
}

export function reminderIgnore() {
  const candidate = state.reminderCandidate;
  hideReminder();
  if (!candidate) return;
  const ignored = Array.isArray(state.cfg.ignored_meeting_apps) ? state.cfg.ignored_meeting_apps.slice() : [];
  if (!ignored.includes(candidate.app_key)) ignored.push(candidate.app_key);
  state.cfg.ignored_meeting_apps = ignored;
  save(true);
  drawSettings();
  toast(t(TEXT.reminderOff));
}
