// The display language: the page's fixed texts in the chosen language, from the tables of
// main-i18n.js (window.QS_I18N); a text missing there stays English.

import { state } from './state.js';

export function t(text) {
  const table = window.QS_I18N && window.QS_I18N[state.currentLang];
  return (table && Object.prototype.hasOwnProperty.call(table, text)) ? table[text] : text;
}

function detectLang() {
  const code = String(navigator.language || '').slice(0, 2).toLowerCase();
  return window.QS_I18N && window.QS_I18N[code] ? code : 'en';
}

export function setLang(pref) {
  state.currentLang = (!pref || pref === 'auto') ? detectLang() : String(pref);
}

export function applyLang() {
  document.documentElement.lang = state.currentLang;
  const table = window.QS_I18N && window.QS_I18N[state.currentLang];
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
