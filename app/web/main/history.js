// The History panel and the copy buttons of the page.

import { t } from './i18n.js';
import { $, el, isObject, send, toast } from './page.js';
import { state } from './state.js';
import { onTeach } from './teach.js';

function historyEntry(item) {
  if (Array.isArray(item)) return { at: Number(item[0]) || 0, text: item[1] == null ? '' : String(item[1]) };
  if (isObject(item)) return { at: Number(item.at) || 0, text: item.text == null ? '' : String(item.text) };
  return null;
}

function localTime(seconds) {
  const d = new Date(seconds * 1000);
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

export function copyText(text, button) {
  const id = 'copy-' + (++state.copySeq);
  state.copyButtons.set(id, { button, label: button.textContent });
  send({ type: 'copy', text, id });
}

export function drawHistory() {
  const entries = state.historyItems.map(historyEntry).filter(Boolean);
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

export function onCopyResult(id, ok, message) {
  const entry = state.copyButtons.get(String(id));
  if (!entry) {
    if (!ok) toast(String(message ?? ''));
    return;
  }
  state.copyButtons.delete(String(id));
  if (ok) {
    entry.button.textContent = t('Copied');
    setTimeout(() => { entry.button.textContent = entry.label; }, 1400);
  } else {
    entry.button.textContent = entry.label;
    toast(String(message ?? ''));
  }
}
