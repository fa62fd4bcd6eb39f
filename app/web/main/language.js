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

const UNAVAILABLE = 'Not available in this build';
const NO_MODEL_NOTE = 'This build of Quillsong cannot install a speech model for this language yet. Choose another language.';

function catalogueModel(id) {
  const catalogue = state.cfg.catalogue;
  const models = isObject(catalogue) && Array.isArray(catalogue.models) ? catalogue.models : [];
  return models.find(m => isObject(m) && m.id === id) || null;
}

// A model's short name: its catalogue name up to the first " · ", or its id.
function modelName(id) {
  const model = catalogueModel(id);
  return model && typeof model.name === 'string' ? model.name.split(' · ')[0] : String(id ?? '');
}

// Whether this build can install the model; a catalogue that does not say counts as yes.
function installable(id) {
  const model = catalogueModel(id);
  return !!model && model.installable !== false;
}

// The model the page suggests, never one this build cannot install: the host's hardware
// recommendation when the language offers it, else the language's default, else its first
// installable choice; '' when the language has none or the catalogue lacks it.
function recommendedModel(code) {
  const language = catalogueLanguage(code);
  if (!language) return '';
  const choices = choicesOf(language);
  const recs = isObject(state.cfg.hardware) && isObject(state.cfg.hardware.recommendations) ? state.cfg.hardware.recommendations : {};
  const candidates = [choices.includes(recs[code]) ? recs[code] : null, language.default_model, ...choices];
  return candidates.find(id => typeof id === 'string' && installable(id)) || '';
}

function effectiveModel(code, model) {
  return choicesOf(catalogueLanguage(code)).includes(model) ? model : recommendedModel(code);
}

function chooseLanguage(code, fromFirstRun) {
  const before = effectiveModel(state.cfg.language, state.cfg.model);
  if (!fromFirstRun && code === state.cfg.language && state.cfg.onboarded) return;
  if (recommendedModel(code) === '') {
    // Saving would only fail on a model that can never be installed: say so and keep the choice.
    if (fromFirstRun) $('firstrun-note').textContent = t(NO_MODEL_NOTE);
    else langNote(t(NO_MODEL_NOTE));
    return;
  }
  const first = !state.cfg.onboarded;
  state.cfg.language = code;
  state.cfg.model = recommendedModel(code);
  state.cfg.onboarded = true;
  save(true);
  const switched = first || effectiveModel(code, state.cfg.model) !== before;
  langNote(t(switched ? 'Switching model…' : 'Language preference saved'));
  if (fromFirstRun) {
    $('firstrun-note').textContent = '';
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
      type: 'button', class: recommendedModel(code) === '' ? 'lang-btn unavailable' : 'lang-btn', text: t(String(language.name ?? code)), title: t(LANGUAGE_TIPS[code] || PREVIEW_TIP),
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
  const language = catalogueLanguage(code);
  const choices = choicesOf(language);
  const recommended = recommendedModel(code);
  // A language without an installable model still names the model it would use.
  const current = effectiveModel(code, state.cfg.model) || String(language?.default_model ?? '');
  const notes = CHOICE_NOTES[code] || {};
  $('model-name').textContent = current === '' ? '' : modelName(current);
  if (current !== '' && !installable(current)) {
    $('model-detail').textContent = t(notes[current] || SHARED_NOTES[current] || '');
    $('model-badge').textContent = t(UNAVAILABLE);
  } else if (choices.length > 0) {
    $('model-detail').textContent = t(notes[current] || '');
    $('model-badge').textContent = t(current === recommended ? 'Recommended' : 'Selected');
  } else {
    $('model-detail').textContent = t(SHARED_NOTES[current] || '');
    $('model-badge').textContent = t('Automatic');
  }
  const box = $('model-choices');
  box.replaceChildren();
  for (const id of choices) {
    const usable = installable(id);
    box.append(el('button', {
      type: 'button', class: 'choice', 'aria-pressed': String(current === id), 'data-model': id, disabled: !usable,
      on: { click: () => chooseModel(id) },
    }, el('span', {}, el('div', { class: 'model-name', text: modelName(id) }), el('div', { class: 'muted', text: t(notes[id] || '') })),
    !usable ? el('span', { class: 'badge warn', text: t(UNAVAILABLE) }) : id === recommended ? el('span', { class: 'badge', text: t('Recommended') }) : null));
  }
  $('hardware-line').textContent = typeof state.cfg.system === 'string' ? state.cfg.system : '';
}
