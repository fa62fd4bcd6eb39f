// Translations of the main page, keyed by the English text they replace.
window.QS_I18N = { zh: {}, es: {}, fr: {}, de: {} };
