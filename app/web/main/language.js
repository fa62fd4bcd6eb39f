// The language and model panel, and the language grid of the first run. Which languages exist,
// their names, their default models and the models a user may choose come from the host's
// catalogue in the init object; the page keeps only its own descriptions of them.

import { t } from './i18n.js';
import { $, el, isObject } from './page.js';
import { save } from './settings.js';
import { state } from './state.js';
import { showFirstRun, startTour } from './tour.js';

// The tip of a language button; a language not listed shares the 25-language preview model.
const LANGUAGE_TIPS = {
  zh: 'Three tested local CPU models',
  hi: 'One tested local CPU model',
  en: 'Three tested local CPU models',
  ko: 'One model · Korean + English, auto-detected (also Japanese, Chinese)',
  ja: 'One model · Japanese + English, auto-detected (also Korean, Chinese)',
};
const PREVIEW_TIP = 'Preview · one model · 25 languages';

// What each choosable model is like for the language that offers the choice.
const CHOICE_NOTES = {
  zh: {
    'paraformer-zh': 'Fast · 232 MB · lowest resource use',
    sensevoice: 'Balanced · 229 MB · best general Chinese score',
    'qwen3-asr-0.6b': 'High context · 941 MB · about 2.4 GB RAM',
  },
  hi: { 'qwen3-asr-0.6b': 'Tested Hindi route · 941 MB · higher CPU cost' },
  en: {
    sensevoice: 'Fast · 229 MB · best balanced CPU result',
    'parakeet-tdt-v3': 'Fast · 640 MB · shared with 24 European languages',
    'qwen3-asr-0.6b': 'Most accurate tested local option · 941 MB · slower',
  },
};
// What a model is like for the languages that share it without a choice.
const SHARED_NOTES = {
  sensevoice: 'Shared Korean/Japanese + English model, auto-detected',
  'parakeet-tdt-v3': 'Shared 25-language model with automatic detection',
};

function catalogueLanguages() {
  const catalogue = state.cfg.catalogue;
  return isObject(catalogue) && Array.isArray(catalogue.languages) ? catalogue.languages.filter(isObject) : [];
}

function catalogueLanguage(code) {
  return catalogueLanguages().find(l => l.code === code) || null;
}

function choicesOf(language) {
  return language && Array.isArray(language.models) ? language.models.filter(m => typeof m === 'string') : [];
}

// A model's short name: its catalogue name up to the first " · ", or its id.
function modelName(id) {
  const catalogue = state.cfg.catalogue;
  const models = isObject(catalogue) && Array.isArray(catalogue.models) ? catalogue.models : [];
  const model = models.find(m => isObject(m) && m.id === id);
  return model && typeof model.name === 'string' ? model.name.split(' · ')[0] : String(id ?? '');
}

// The model the page suggests: the host's hardware recommendation when the language offers it,
// else the language's default; '' for a language the catalogue lacks.
function recommendedModel(code) {
  const language = catalogueLanguage(code);
  if (!language) return '';
  const choices = choicesOf(language);
  if (choices.length === 0) return String(language.default_model ?? '');
  const recs = isObject(state.cfg.hardware) && isObject(state.cfg.hardware.recommendations) ? state.cfg.hardware.recommendations : {};
  if (choices.includes(recs[code])) return recs[code];
  return choices.includes(language.default_model) ? language.default_model : choices[0];
}

function effectiveModel(code, model) {
  return choicesOf(catalogueLanguage(code)).includes(model) ? model : recommendedModel(code);
}

function chooseLanguage(code, fromFirstRun) {
  const before = effectiveModel(state.cfg.language, state.cfg.model);
  if (!fromFirstRun && code === state.cfg.language && state.cfg.onboarded) return;
  const first = !state.cfg.onboarded;
  state.cfg.language = code;
  state.cfg.model = recommendedModel(code);
  state.cfg.onboarded = true;
  save(true);
  const switched = first || effectiveModel(code, state.cfg.model) !== before;
  langNote(t(switched ? 'Switching model…' : 'Language preference saved'));
  if (fromFirstRun) {
    showFirstRun(false);
    startTour();
  }
  drawLanguage();
}

function chooseModel(id) {
  if (state.cfg.model === id && effectiveModel(state.cfg.language, state.cfg.model) === id) return;
  const before = effectiveModel(state.cfg.language, state.cfg.model);
  state.cfg.model = id;
  save();
  langNote(t(effectiveModel(state.cfg.language, id) !== before ? 'Switching model…' : 'Language preference saved'));
  drawLanguage();
}

function langNote(text) {
  $('lang-note').textContent = text;
  clearTimeout(state.langNoteTimer);
  state.langNoteTimer = setTimeout(() => { $('lang-note').textContent = ''; }, 4000);
}

function buildLanguageGrid(grid, onChoose) {
  grid.replaceChildren();
  for (const language of catalogueLanguages()) {
    const code = String(language.code ?? '');
    grid.append(el('button', {
      type: 'button', class: 'lang-btn', text: t(String(language.name ?? code)), title: t(LANGUAGE_TIPS[code] || PREVIEW_TIP),
      'data-lang': code, on: { click: () => onChoose(code) },
    }));
  }
}

// Both language grids, from the catalogue the host sent.
export function buildLanguageGrids() {
  buildLanguageGrid($('lang-grid'), code => chooseLanguage(code, false));
  buildLanguageGrid($('firstrun-grid'), code => chooseLanguage(code, true));
}

export function drawLanguage() {
  for (const b of document.querySelectorAll('#lang-grid .lang-btn')) {
    b.setAttribute('aria-pressed', String(b.dataset.lang === state.cfg.language));
  }
  const code = state.cfg.language;
  const choices = choicesOf(catalogueLanguage(code));
  const recommended = recommendedModel(code);
  const current = effectiveModel(code, state.cfg.model);
  const notes = CHOICE_NOTES[code] || {};
  $('model-name').textContent = current === '' ? '' : modelName(current);
  if (choices.length > 0) {
    $('model-detail').textContent = t(notes[current] || '');
    $('model-badge').textContent = t(current === recommended ? 'Recommended' : 'Selected');
  } else {
    $('model-detail').textContent = t(SHARED_NOTES[current] || '');
    $('model-badge').textContent = t('Automatic');
  }
  const box = $('model-choices');
  box.replaceChildren();
  for (const id of choices) {
    box.append(el('button', {
      type: 'button', class: 'choice', 'aria-pressed': String(current === id), 'data-model': id,
      on: { click: () => chooseModel(id) },
    }, el('span', {}, el('div', { class: 'model-name', text: modelName(id) }), el('div', { class: 'muted', text: t(notes[id] || '') })),
    id === recommended ? el('span', { class: 'badge', text: t('Recommended') }) : null));
  }
  $('hardware-line').textContent = typeof state.cfg.system === 'string' ? state.cfg.system : '';
}
