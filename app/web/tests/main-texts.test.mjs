// The fixed English texts of the main page, each read back from the rendered page. One table:
// each row names the state the page is brought into, where the text is shown, and the text. The
// states are walked in a few pages (JOURNEYS), each page driven from one state to the next.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, js, PAGE_TEST_TIMEOUT_MS } from './harness.mjs';
import { ALL_INSTALLABLE, openMain, statusObject, nav } from './main-fixture.mjs';

useBrowser();

const status = (overrides) => async p => p.host(`window.quillsongStatus(${js(statusObject(overrides))})`);
const click = selector => async p => p.page.click(selector);
const all = (...steps) => async p => { for (const s of steps) await s(p); };
const language = code => all(click('.nav[data-panel="language"]'), p => p.page.click(`#lang-grid [data-lang="${code}"]`));

const STATES = {
    home: async () => {},
    triggers: click('.nav[data-panel="triggers"]'),
    english: click('.nav[data-panel="language"]'),
    chinese: language('zh'),
    hindi: language('hi'),
    korean: language('ko'),
    japanese: language('ja'),
    french: language('fr'),
    dictionary: click('.nav[data-panel="dictionary"]'),
    meetings: click('.nav[data-panel="meetings"]'),
    history: click('.nav[data-panel="history"]'),
    general: all(click('.nav[data-panel="behaviour"]'), p => p.host(`window.quillsongInit(${js({ ignored_meeting_apps: ['zoom'] })})`)),
    dictation: all(click('.nav[data-panel="behaviour"]'), click('.tab[data-tab="dictation"]')),
    system: all(click('.nav[data-panel="behaviour"]'), click('.tab[data-tab="system"]')),
    preparing: status({ ready: false }),
    downloading: status({ ready: false, download: { label: 'Parakeet TDT v3', pct: 42.46, done: 271.5, total: 640 } }),
    modelFailed: status({ ready: false, model: 'Model error: Quillsong could not reach the model server; check the connection.', model_failure: { text: 'Quillsong could not reach the model server; check the connection.', retry_in_s: 30, retryable: true } }),
    permissions: status({ permissions_ok: false }),
    soundServer: status({ sound_server: false }),
    wayland: status({ wayland: true }),
    noTray: all(click('.nav[data-panel="behaviour"]'), status({ tray: false })),
    listening: status({ listening: true }),
    meetingRecording: status({ meeting_active: true }),
    meetingTranscribing: status({ meeting_active: true, meeting_transcribing: true }),
    saved: status({ totals: { chars: 12600, dictations: 9, words: 2100 }, history: [[1700000000, 'one'], [1700000100, 'two']] }),
    newer: all(click('.nav[data-panel="behaviour"]'), click('.tab[data-tab="system"]'), status({ update_check: 'newer', update: { version: '1.3.0', url: 'https://example.invalid/u', notes: 'Fixes', sha256: 'a'.repeat(64), size: 10 } })),
    current: all(click('.nav[data-panel="behaviour"]'), click('.tab[data-tab="system"]'), status({ update_check: 'current' })),
    failed: all(click('.nav[data-panel="behaviour"]'), click('.tab[data-tab="system"]'), status({ update_check: 'failed' })),
    checking: all(click('.nav[data-panel="behaviour"]'), click('.tab[data-tab="system"]'), click('#check-update')),
    removing: all(click('.nav[data-panel="behaviour"]'), click('.tab[data-tab="system"]'), click('#purge-data')),
    updating: all(status({ update: { version: '1.3.0', url: 'https://example.invalid/u', notes: '', sha256: 'a'.repeat(64), size: 10 } }), click('#update-btn')),
    firstRun: status({ onboarded: false }),
    tour: click('#tour-start'),
    tourLast: all(click('#tour-start'), click('#tour-next'), click('#tour-next'), click('#tour-next')),
    teach: p => p.host('window.quillsongTeach("word", true)'),
    reminder: p => p.host('window.quillsongMeetingReminder({"app_key":"zoom","app_name":"Zoom","suggested_title":"Standup"})'),
    meetingLive: all(click('.nav[data-panel="meetings"]'), p => p.host('window.quillsongMeetings({"ready":true,"active":true,"transcribing":false,"elapsed_ms":0,"meetings":[],"detail":null,"search":[]})')),
    meetingEmptySearch: all(click('.nav[data-panel="meetings"]'), p => p.page.fill('#meeting-search', 'nothing')),
    noSource: all(click('.nav[data-panel="meetings"]'), click('#meeting-mic'), click('#meeting-system'), click('#meeting-start')),
    closing: p => p.page.evaluate(() => document.getElementById('wb-close').click()),
    pasteOn: all(click('.nav[data-panel="behaviour"]'), click('.tab[data-tab="dictation"]'), click('#paste-insert')),
    displayLanguage: all(click('.nav[data-panel="behaviour"]'), p => p.page.selectOption('#ui-lang', 'fr')),
    reminderOff: all(p => p.host('window.quillsongMeetingReminder({"app_key":"zoom","app_name":"Zoom"})'), click('#reminder-ignore')),
    lastTalk: all(click('.nav[data-panel="triggers"]'), click('.trigger-list[data-list="talk"] .chip .x')),
    capturing: all(click('.nav[data-panel="triggers"]'), click('[data-add="talk"]')),
    correction: p => p.host('window.quillsongCorrectionResult({"ok":true,"msg":"","revision":null,"rules":null,"changes":[]})'),
    learned: p => p.host('window.quillsongCorrectionResult({"ok":true,"msg":"x","revision":null,"rules":null,"changes":[{"from":"a","to":"b","previous":null}]})'),
    removingSent: all(click('.nav[data-panel="behaviour"]'), click('.tab[data-tab="system"]'), click('#purge-data'), click('#purge-data')),
    meetingStatuses: all(click('.nav[data-panel="meetings"]'), p => p.host(`window.quillsongMeetings(${js({ ready: true, active: false, transcribing: false,
        meetings: ['recording', 'processing', 'completed', 'interrupted', 'failed'].map((status, i) => ({ id: `1700000000000-${i}-1`, title: 'm', created_at_ms: 0, duration_ms: 0, status })),
        detail: null, search: [] })})`)),
};

const SPOKEN = [
    ['zh', 'Mandarin Chinese + English', 'Three tested local CPU models'],
    ['hi', 'हिन्दी (Hindi)', 'One tested local CPU model'],
    ['en', 'English', 'Three tested local CPU models'],
    ['ko', '한국어', 'One model · Korean + English, auto-detected (also Japanese, Chinese)'],
    ['ja', '日本語', 'One model · Japanese + English, auto-detected (also Korean, Chinese)'],
    ...[['bg', 'Български'], ['hr', 'Hrvatski'], ['cs', 'Čeština'], ['da', 'Dansk'], ['nl', 'Nederlands'], ['et', 'Eesti'],
        ['fi', 'Suomi'], ['fr', 'Français'], ['de', 'Deutsch'], ['el', 'Ελληνικά'], ['hu', 'Magyar'], ['it', 'Italiano'],
        ['lv', 'Latviešu'], ['lt', 'Lietuvių'], ['mt', 'Malti'], ['pl', 'Polski'], ['pt', 'Português (Portugal)'],
        ['ro', 'Română'], ['sk', 'Slovenčina'], ['sl', 'Slovenščina'], ['es', 'Español'], ['sv', 'Svenska'],
        ['ru', 'Русский'], ['uk', 'Українська']].map(([c, n]) => [c, n, 'Preview · one model · 25 languages']),
];

// [state, where (a selector; "@attr" reads an attribute; "title" the document title), text]
const TEXTS = [
    ['home', 'title', 'Quillsong'],
    ['home', '.nav[data-panel="home"] span:last-child', 'Home'],
    ['home', '.nav[data-panel="triggers"] span:last-child', 'Shortcuts'],
    ['home', '.nav[data-panel="language"] span:last-child', 'Language & model'],
    ['home', '.nav[data-panel="dictionary"] span:last-child', 'Dictionary'],
    ['home', '.nav[data-panel="meetings"] span:last-child', 'Meetings'],
    ['home', '.nav[data-panel="history"] span:last-child', 'History'],
    ['home', '.nav[data-panel="behaviour"] span:last-child', 'Settings'],
    ['home', '#version-line', 'v1.2.1 · ● on air'],
    ['home', '#saved-tip', 'Saved'],
    ['home', '#pill-status', 'Ready'],
    ['home', '#home-title', 'Quillsong is ready'],
    ['home', '#home-sub', 'Works with most supported desktop text fields'],
    ['home', '#home-mode', 'Hold to talk'],
    ['home', '#panel-home [data-target="triggers"]', 'Shortcuts'],
    ['home', '.local-note span:last-child', 'Speech recognition runs on this device'],
    ['home', '#tour-start', 'Take the tour'],
    ['home', '#home-model', 'Parakeet TDT v3'],
    ['triggers', '#panel-triggers .card:nth-of-type(1) h2', 'Talk shortcuts'],
    ['triggers', '#panel-triggers .card:nth-of-type(2) h2', 'Tap to send'],
    ['triggers', '#panel-triggers .card:nth-of-type(3) h2', 'Teach a word'],
    ['triggers', '[data-add="talk"]', 'Add'],
    ['triggers', '.trigger-list[data-list="teach"]', 'Not bound'],
    ['triggers', '#talk-mode [data-mode="hold"]', 'Hold to talk'],
    ['triggers', '#talk-mode [data-mode="toggle"]', 'Press to start & stop'],
    ['capturing', '.trigger-list[data-list="talk"]', 'Press a key or device button…'],
    ['lastTalk', '.trigger-list[data-list="talk"]', 'Bind another key first — talk cannot be left unbound'],
    ...SPOKEN.flatMap(([code, name, tip]) => [
        ['english', `#lang-grid [data-lang="${code}"]`, name],
        ['english', `#lang-grid [data-lang="${code}"]@title`, tip],
    ]),
    ['english', '#panel-language .panel-head', 'Language & model'],
    ['english', '#model-name', 'Parakeet TDT v3'],
    ['english', '#model-badge', 'Recommended'],
    ['english', '[data-model="sensevoice"] .model-name', 'SenseVoice'],
    ['english', '[data-model="sensevoice"] .muted', 'Fast · 229 MB · best balanced CPU result'],
    ['english', '[data-model="parakeet-tdt-v3"] .muted', 'Fast · 640 MB · shared with 24 European languages'],
    ['english', '[data-model="qwen3-asr-0.6b"] .model-name', 'Qwen3-ASR 0.6B'],
    ['english', '[data-model="qwen3-asr-0.6b"] .muted', 'Most accurate tested local option · 941 MB · slower'],
    ['english', '#hardware-line', 'CPU · 8 cores · 16 GB RAM · standard'],
    ['chinese', '#lang-note', 'Switching model…'],
    ['chinese', '[data-model="paraformer-zh"] .model-name', 'Paraformer'],
    ['chinese', '[data-model="paraformer-zh"] .muted', 'Fast · 232 MB · lowest resource use'],
    ['chinese', '[data-model="sensevoice"] .muted', 'Balanced · 229 MB · best general Chinese score'],
    ['chinese', '[data-model="qwen3-asr-0.6b"] .muted', 'High context · 941 MB · about 2.4 GB RAM'],
    ['hindi', '[data-model="qwen3-asr-0.6b"] .muted', 'Tested Hindi route · 941 MB · higher CPU cost'],
    ['korean', '#model-name', 'SenseVoice'],
    ['korean', '#model-detail', 'Shared Korean/Japanese + English model, auto-detected'],
    ['korean', '#model-badge', 'Automatic'],
    ['japanese', '#model-detail', 'Shared Korean/Japanese + English model, auto-detected'],
    ['french', '#model-name', 'Parakeet TDT v3'],
    ['french', '#model-detail', 'Shared 25-language model with automatic detection'],
    ['french', '#model-badge', 'Automatic'],
    ['dictionary', '#dict-count', '2 rules'],
    ['dictionary', '#dict-heard@placeholder', 'Word as it is heard'],
    ['dictionary', '#dict-written@placeholder', 'Write it as…'],
    ['meetings', '#meeting-mic + span', 'Microphone'],
    ['meetings', '#meeting-system + span', 'System audio'],
    ['meetings', '#meeting-keep + span', 'Keep audio after transcription'],
    ['meetings', '#meeting-start', 'Start meeting'],
    ['meetings', '#meeting-import', 'Import audio'],
    ['meetings', '#meeting-empty', 'No meetings yet. Record one or import an audio file.'],
    ['meetingEmptySearch', '#meeting-empty', 'No local meetings match this search.'],
    ['meetingLive', '#live-title', 'Meeting in progress'],
    ['meetingLive', '#live-line', '00:00 · recording locally'],
    ['meetingLive', '#meeting-stop', 'Stop and create notes'],
    ['noSource', '#meeting-message', 'Select microphone, system audio, or both.'],
    ['general', 'label[for="input-device"]', 'Input device'],
    ['general', '#input-device option[value=""]', 'System default'],
    ['general', '#overlay-style', 'Classic Mini Off'],
    ['general', '.row:nth-child(2) > span', 'Recording indicator'],
    ['general', 'label[for="cue-sounds"]', 'Recording sounds'],
    ['general', 'label[for="ui-lang"]', 'Display language'],
    ['general', '#ui-lang', 'Auto English 中文 Español Français Deutsch'],
    ['general', 'label[for="autostart"]', 'Launch at login'],
    ['general', 'label[for="reminders"]', 'Smart meeting reminders'],
    ['general', '#ignored-row > span', 'Ignored meeting apps'],
    ['general', '#ignored-count', '1 ignored'],
    ['general', '#ignored-clear', 'Clear'],
    ['general', '[data-tabpage="general"] .row:has(#tray-badge) > span:first-child', 'Close to tray'],
    ['general', '#tray-badge', 'Always on'],
    ['dictation', 'label[for="paste-insert"]', 'Compatibility paste Keep off'],
    ['dictation', 'label[for="correction-window"]', 'Learn my corrections'],
    ['dictation', '#correction-window', 'Off 5s 8s 10s 15s'],
    ['dictation', 'label[for="min-record"]', 'Minimum recording'],
    ['dictation', '[data-tabpage="dictation"] .row:last-child > span:first-child', 'Punctuation & casing'],
    ['dictation', '[data-tabpage="dictation"] .row:last-child .badge', 'Built in'],
    ['system', '[data-tabpage="system"] .row:first-child > span', 'Version'],
    ['system', '#sys-version', 'v1.2.1'],
    ['system', '#update-note', 'Checked at startup and every 6 hours'],
    ['system', '#check-update', 'Check now'],
    ['system', '[data-tabpage="system"] .row:nth-child(2) > span', 'Models and settings'],
    ['system', '#data-size', '1234 MB'],
    ['system', '#reveal-data', 'Show in file manager'],
    ['system', '#purge-data', 'Remove…'],
    ['system', '.tab[data-tab="general"]', 'General'],
    ['system', '.tab[data-tab="dictation"]', 'Dictation'],
    ['system', '.tab[data-tab="system"]', 'System'],
    ['checking', '#update-note', 'Checking…'],
    ['newer', '#update-note', 'An update is available'],
    ['newer', '#update-btn', 'Update 1.3.0 ↓'],
    ['current', '#update-note', 'You have the latest version'],
    ['failed', '#update-note', 'Could not check — are you online?'],
    ['removing', '#purge-data', 'Remove and quit?'],
    ['updating', '#update-btn', 'Updating…'],
    ['updating', '#toast', 'Downloading the update — Quillsong will restart on its own in a moment.'],
    ['preparing', '#setup-idle', 'Preparing the speech model — downloading verified files when needed.'],
    ['preparing', '#pill-status', 'Starting…'],
    ['preparing', '#home-title', 'Getting your speech model'],
    ['preparing', '#home-sub', 'After the download, speech recognition can run without a network connection.'],
    ['modelFailed', '#pill-status', 'Model failed'],
    ['modelFailed', '#setup-failed-text', 'The speech model could not be prepared. Quillsong could not reach the model server; check the connection.'],
    ['modelFailed', '#setup-retry-line', 'Retrying in 30 s'],
    ['modelFailed', '#model-retry', 'Retry'],
    ['modelFailed', '#home-title', 'The speech model could not be prepared'],
    ['modelFailed', '#home-model', 'Not ready'],
    ['downloading', '#setup-line', 'Downloading Parakeet TDT v3 …'],
    ['downloading', '#setup-figures', '42%  271.5 / 640 MB'],
    ['downloading', '#setup-announce', 'Downloading Parakeet TDT v3 — 40%'],
    ['permissions', '#pill-status', 'Needs permission'],
    ['permissions', '#home-title', 'Permissions left to grant'],
    ['permissions', '#home-sub', 'Until then Quillsong cannot record speech, see your key, type for you, or confirm the target field.'],
    ['soundServer', '#server-banner', 'Quillsong cannot reach the sound server (PulseAudio or PipeWire), so it cannot record speech. Start the sound server again; this notice goes away when it is back.'],
    ['soundServer', '#pill-status', 'No sound server'],
    ['soundServer', '#home-title', 'The sound server is not running'],
    ['soundServer', '#home-sub', 'Quillsong cannot record speech until the sound server is back.'],
    ['wayland', '#session-banner', 'This is a Wayland session: Quillsong sees your talk key and types only while a window of an X11 program has the focus. For full use, log in to an X11 session (such as “GNOME on Xorg”).'],
    ['wayland', '#pill-status', 'Limited on Wayland'],
    ['noTray', '#tray-badge', 'Minimises instead'],
    ['noTray', '#tray-note', 'This desktop shows no tray, so closing the window minimises it instead.'],
    ['listening', '#pill-status', 'Listening'],
    ['meetingRecording', '#pill-status', 'Recording meeting'],
    ['meetingTranscribing', '#pill-status', 'Transcribing meeting'],
    ['saved', '#home-title', 'About 1h 3m of typing at 200 characters per minute'],
    ['saved', '#home-title em', '1h 3m'],
    ['saved', '#home-sub', '9 dictations so far · 2 this session'],
    ['history', '#history-empty', 'Nothing dictated yet in this session.'],
    ['firstRun', '#firstrun-title', 'What do you speak most?'],
    ['tour', '#tour-step', 'Tour · 1 / 4'],
    ['tour', '#tour-title', 'Hold your key and speak'],
    ['tour', '#tour-back', 'Back'],
    ['tour', '#tour-next', 'Next'],
    ['tour', '#tour-skip', 'Skip tour'],
    ['tourLast', '#tour-step', 'Tour · 4 / 4'],
    ['tourLast', '#tour-title', 'Fine-tune Quillsong here'],
    ['tourLast', '#tour-next', 'Done'],
    ['teach', '#teach-label', 'Teach a word'],
    ['teach', '#teach-save', 'Save'],
    ['reminder', '#reminder-text', 'It looks like a meeting is active in Zoom.'],
    ['reminder', '#reminder-start', 'Review & start'],
    ['reminder', '#reminder-later', 'Not now'],
    ['reminder', '#reminder-ignore', 'Don’t remind for this app'],
    ['reminderOff', '#toast', 'Reminder disabled for this meeting app.'],
    ['closing', '#toast', 'Quillsong is still running in the tray — click the tray icon to reopen, right-click to quit.'],
    ['pasteOn', '#toast', 'Compatibility paste is on. Keep it off unless a specific app rejects direct insertion.'],
    ['displayLanguage', '#toast', 'Display language saved — reopen this window to apply it.'],
    ['correction', '#toast', 'Correction added to Dictionary.'],
    ['learned', '#teach-label', 'Learned correction'],
    ['learned', '#teach-save', 'Keep'],
    ['learned', '#teach-undo', 'Undo'],
    ['removingSent', '#purge-data', 'Removing…'],
    ...['Recording', 'Processing', 'Completed', 'Interrupted', 'Failed'].map((name, i) =>
        ['meetingStatuses', `#meeting-list li:nth-child(${i + 1}) .muted`, `1970-01-01 ${'00:00'} · 00:00 · ${name}`]),
];

// The order of the states within one page. A state's step assumes only what the states before it
// left: a panel is clicked to before it is read, the full status replaces the one before it, and
// whatever covers the page (first run, tour, teach capsule) comes last or needs no more clicks.
const JOURNEYS = [
    ['home', 'preparing', 'modelFailed', 'downloading', 'permissions', 'soundServer', 'wayland', 'listening', 'meetingRecording', 'meetingTranscribing',
        'history', 'saved', 'dictionary', 'triggers', 'lastTalk', 'capturing', 'closing', 'correction', 'firstRun'],
    ['english', 'chinese', 'hindi', 'korean', 'japanese', 'french'],
    ['meetings', 'noSource', 'meetingStatuses', 'meetingEmptySearch', 'meetingLive', 'general', 'displayLanguage', 'dictation',
        'pasteOn', 'system', 'checking', 'newer', 'current', 'failed', 'removing', 'removingSent', 'updating', 'noTray'],
    ['reminder', 'reminderOff', 'tour', 'tourLast', 'teach', 'learned'],
];

async function shownText(p, where, text) {
    if (where === 'title') return p.page.title();
    if (where.includes('@')) {
        const [selector, attr] = where.split('@');
        return p.page.getAttribute(selector, attr);
    }
    // Exactly as shown; texts spread over several elements compare with single blanks.
    const raw = (await p.page.locator(where).first().textContent()).trim();
    return raw === text ? raw : raw.replace(/\s+/g, ' ');
}

test('every fixed English text is shown where it belongs', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    // Every state of the table is walked, once.
    const walked = JOURNEYS.flat();
    assert.deepEqual([...walked].sort(), [...new Set(TEXTS.map(r => r[0]))].sort());
    assert.equal(new Set(walked).size, walked.length);
    for (const journey of JOURNEYS) {
        // Every model installs here, so that each language's own texts can be read.
        const p = await openMain({ init: { catalogue: ALL_INSTALLABLE } });
        for (const state of journey) {
            await STATES[state](p);
            for (const [, where, text] of TEXTS.filter(r => r[0] === state)) {
                assert.equal(await shownText(p, where, text), text, `${state}: ${where}`);
            }
            assert.deepEqual(p.errors, [], state);
        }
        await p.close();
    }
});

// The texts of a model that failed or cannot be installed, read back from a page shown in German:
// a text without a row in the translation table would stay English.
test('the model failure and refusal texts are translated', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const offline = 'Quillsong could not reach the model server; check the connection.';
    const first = await openMain({ init: { ui_lang: 'de', onboarded: false, language: 'auto', model: '' }, status: { onboarded: false } });
    await first.page.click('#firstrun-grid [data-lang="ja"]');
    assert.equal(await first.text('#firstrun-note'), 'Diese Version von Quillsong kann für diese Sprache noch kein Sprachmodell installieren. Wähle eine andere Sprache.');
    assert.deepEqual(first.errors, []);
    await first.close();

    const p = await openMain({ init: { ui_lang: 'de', language: 'ja', model: '' } });
    await p.host(`window.quillsongStatus(${js(statusObject({ ready: false, model: 'Model error: ' + offline, model_failure: { text: offline, retry_in_s: 30, retryable: true, sequence: 1 } }))})`);
    const shown = [
        ['#pill-status', 'Modellfehler'],
        ['#home-title', 'Das Sprachmodell konnte nicht vorbereitet werden'],
        ['#setup-failed-text', 'Das Sprachmodell konnte nicht vorbereitet werden. ' + offline],
        ['#setup-retry-line', 'Neuer Versuch in 30 s'],
        ['#model-retry', 'Erneut versuchen'],
        ['#home-model', 'Nicht bereit'],
        ['#aside-close', 'Schließen'],
    ];
    for (const [where, text] of shown) assert.equal(await p.text(where), text, where);
    await p.page.click('.nav[data-panel="language"]');
    assert.equal(await p.text('#model-badge'), 'In dieser Version nicht verfügbar');
    await p.page.click('#lang-grid [data-lang="zh"]');
    assert.equal(await p.text('#lang-note'), 'Diese Version von Quillsong kann für diese Sprache noch kein Sprachmodell installieren. Wähle eine andere Sprache.');
    assert.deepEqual(p.errors, []);
    await p.close();
});
