import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { useBrowser, js, openPage, PAGE_TEST_TIMEOUT_MS } from './harness.mjs';
import { HostSimulator, exchange, pass } from './host-simulator.mjs';
import { ALL_INSTALLABLE, openMain, statusObject, toastText, nav } from './main-fixture.mjs';

useBrowser();

const ID = '1700000000000-1-1';
const meetingsHost = (p, state) => p.host(`window.quillsongMeetings(${js(state)})`);

function detail(overrides = {}) {
    return {
        schema_version: 1, id: ID, title: 'Weekly sync', language: 'en',
        created_at_ms: 1700000000000, updated_at_ms: 1700000500000, started_at_ms: 1700000000000, ended_at_ms: 1700000300000,
        duration_ms: 3723000, status: 'completed',
        source: { kind: 'live', microphone: true, system_audio: true }, audio_retention: 'delete_after_transcription',
        speakers: [{ id: 'mic', label: 'Me', source: 'microphone' }, { id: 'sys-1', label: 'Speaker 1', source: 'system' }],
        bookmarks: [{ at_ms: 65000, label: 'Budget' }],
        summary: {
            overview: [{ segment_id: 1, at_ms: 0, text: 'Planning the release.' }],
            decisions: [{ segment_id: 2, at_ms: 61000, text: 'Ship on Friday.' }],
            action_items: [
                { text: 'Write notes', owner: 'Ana', due: 'Monday', source: { segment_id: 2, at_ms: 61000, text: '' } },
                { text: 'Check build', owner: null, due: null, source: { segment_id: 3, at_ms: 120000, text: '' } },
            ],
            open_questions: [{ text: 'Who tests?', source: { segment_id: 3, at_ms: 3600000, text: '' } }],
            generated_locally: true,
        },
        error: null,
        segments: [
            { id: 3, start_ms: 120000, end_ms: 130000, speaker_id: 'sys-1', source: 'system', text: 'third' },
            { id: 2, start_ms: 61000, end_ms: 70000, speaker_id: 'mic', source: 'microphone', text: 'second' },
            { id: 1, start_ms: 61000, end_ms: 62000, speaker_id: 'mic', source: 'microphone', text: 'first' },
        ],
        ...overrides,
    };
}

function state(overrides = {}) {
    return {
        ready: true, active: false, transcribing: false, phase: 'idle', elapsed_ms: 0,
        meetings: [
            { id: ID, title: 'Weekly sync', created_at_ms: 1700000000000, updated_at_ms: 1700000500000, duration_ms: 3723000,
                status: 'completed', source: { kind: 'live', microphone: true, system_audio: true }, language: 'en', segment_count: 3 },
            { id: '1700000600000-2-1', title: 'Interview', created_at_ms: 1700000600000, updated_at_ms: 1700000600000, duration_ms: 59000,
                status: 'failed', source: { kind: 'imported', file_name: 'a.wav' }, language: 'en', segment_count: 0 },
        ],
        detail: null, search: [], error: null, notice: null,
        privacy: 'Audio, transcripts, speaker labels, notes, and search stay on this device.',
        ...overrides,
    };
}

async function openMeetings(options = {}) {
    const p = await openMain(options);
    await nav(p, 'meetings');
    return p;
}

test('start sends the trimmed title and the sources; no source refuses', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMeetings();
    await p.page.fill('#meeting-title', '  Standup  ');
    await p.page.click('#meeting-keep');
    await p.page.click('#meeting-system');
    await p.page.click('#meeting-start');
    await p.page.fill('#meeting-title', '   ');
    await p.page.click('#meeting-system');
    await p.page.click('#meeting-mic');
    await p.page.click('#meeting-start');
    assert.deepEqual(await p.sentOfType('meeting_start'), [
        { type: 'meeting_start', title: 'Standup', microphone: true, system_audio: false, keep_audio: true },
        { type: 'meeting_start', title: 'Meeting', microphone: false, system_audio: true, keep_audio: true },
    ]);
    await p.page.click('#meeting-system');
    await p.page.click('#meeting-start');
    assert.equal((await p.sentOfType('meeting_start')).length, 2);
    assert.equal(await p.text('#meeting-message'), 'Select microphone, system audio, or both.');
    await p.page.click('#meeting-import');
    assert.deepEqual((await p.sentOfType('meeting_import')).length, 1);
    assert.equal(await p.page.getAttribute('#meeting-title', 'maxlength'), '512');
    assert.equal(await p.page.getAttribute('#meeting-search', 'maxlength'), '256');
    await p.close();
});

test('a running meeting shows its live box with a clock that ticks every second', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMeetings();
    await meetingsHost(p, state({ active: true, elapsed_ms: 59000, detail: detail({ title: 'Design review', status: 'recording' }) }));
    assert.equal(await p.visible('#meeting-start-box'), false);
    assert.equal(await p.page.isDisabled('#meeting-import'), true);
    assert.equal(await p.text('#live-title'), 'Design review');
    assert.equal(await p.text('#live-line'), '00:59 · recording locally');
    await p.tick(1000);
    assert.equal(await p.text('#live-line'), '01:00 · recording locally');
    await meetingsHost(p, state({ active: true, transcribing: true, elapsed_ms: 3599000 }));
    assert.equal(await p.text('#live-title'), 'Meeting in progress');
    assert.equal(await p.text('#live-line'), '59:59 · transcribing a local segment');
    await p.tick(1000);
    assert.equal(await p.text('#live-line'), '01:00:00 · transcribing a local segment');
    await p.page.click('#meeting-stop');
    assert.deepEqual(await p.sentOfType('meeting_stop'), [{ type: 'meeting_stop' }]);
    await meetingsHost(p, state());
    assert.equal(await p.visible('#meeting-live'), false);
    assert.equal(await p.page.isDisabled('#meeting-import'), false);
    await p.close();
});

test('the list shows title, date, duration and status; choosing one selects it', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMeetings();
    await meetingsHost(p, state());
    const rows = await p.page.evaluate(() => [...document.querySelectorAll('#meeting-list button')].map(b => b.textContent));
    assert.equal(rows.length, 2);
    assert.match(rows[0], /^Weekly sync\d{4}-\d\d-\d\d \d\d:\d\d · 01:02:03 · Completed$/);
    assert.match(rows[1], /^Interview.* · 00:59 · Failed$/);
    await p.page.click('#meeting-list li:nth-child(2) button');
    assert.deepEqual(await p.sentOfType('meeting_select'), [{ type: 'meeting_select', id: '1700000600000-2-1' }]);
    await meetingsHost(p, state({ error: 'Could not open local meetings: disk', notice: 'ignored' }));
    assert.equal(await p.text('#meeting-message'), 'Could not open local meetings: disk');
    await meetingsHost(p, state({ notice: 'Preparing local meetings…' }));
    assert.equal(await p.text('#meeting-message'), 'Preparing local meetings…');
    await p.close();
});

test('a search is sent 180 ms after the last keystroke and clearing it shows the list again', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMeetings();
    await meetingsHost(p, state());
    await p.page.type('#meeting-search', 'bud');
    await p.tick(179);
    assert.deepEqual(await p.sentOfType('meeting_search'), []);
    await p.tick(1);
    assert.deepEqual(await p.sentOfType('meeting_search'), [{ type: 'meeting_search', query: 'bud' }]);
    assert.equal(await p.text('#meeting-empty'), 'No local meetings match this search.');
    const excerpt = 'x'.repeat(120);
    await meetingsHost(p, state({ search: [{ id: ID, title: 'Weekly sync', excerpt, at_ms: 65000 }] }));
    assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('#meeting-list .excerpt')].map(e => e.textContent.length)), [90]);
    await p.page.fill('#meeting-search', '');
    await p.tick(180);
    await meetingsHost(p, state());
    assert.equal(await p.page.locator('#meeting-list li').count(), 2);
    await p.close();
});

test('the detail shows notes with their times and the transcript in time order', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMeetings();
    await meetingsHost(p, state({ detail: detail() }));
    const text = await p.page.evaluate(() => {
        const box = document.getElementById('meeting-detail');
        return {
            headings: [...box.querySelectorAll('h3')].map(h => h.textContent),
            items: [...box.querySelectorAll('li')].map(l => l.textContent),
            segments: [...box.querySelectorAll('.segment')].map(s => s.dataset.segment),
            speakers: [...box.querySelectorAll('.segment .speaker')].map(s => s.textContent),
            times: [...box.querySelectorAll('.segment .time')].map(s => s.textContent),
            title: box.querySelector('.detail-title').value,
        };
    });
    assert.deepEqual(text.headings, ['Summary', 'Decisions', 'Action items', 'Open questions', 'Bookmarks', 'Transcript']);
    assert.deepEqual(text.items, ['[00:00] Planning the release.', '[01:01] Ship on Friday.',
        '[01:01] Write notes · Owner: Ana · Due: Monday', '[02:00] Check build', '[01:00:00] Who tests?', '[01:05] Budget']);
    assert.deepEqual(text.segments, ['1', '2', '3']);
    assert.deepEqual(text.speakers, ['Me', 'Me', 'Speaker 1']);
    assert.deepEqual(text.times, ['01:01', '01:01', '02:00']);
    assert.equal(text.title, 'Weekly sync');
    await meetingsHost(p, state({ detail: detail({ summary: null, bookmarks: [], error: 'Transcription stopped: the model failed.', segments: [] }) }));
    assert.equal(await p.text('#meeting-detail .error-text'), 'Transcription stopped: the model failed.');
    assert.equal(await p.page.locator('#meeting-detail h3').count(), 0);
    await p.close();
});

test('rename, export, bookmark, delete, speaker names and copy send their messages', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMeetings();
    await meetingsHost(p, state({ detail: detail() }));
    const answers = ['  Kick-off  ', 'Alice', null];
    const dialogs = [];
    p.page.on('dialog', async d => {
        dialogs.push([d.type(), d.message(), d.defaultValue()]);
        if (d.type() === 'confirm') await d.accept();
        else {
            const a = answers.shift();
            if (a === null) await d.dismiss();
            else await d.accept(a);
        }
    });
    await p.page.fill('#meeting-detail .detail-title', '  Retro  ');
    await p.page.press('#meeting-detail .detail-title', 'Tab');
    await p.page.selectOption('#meeting-detail select', 'srt');
    assert.equal(await p.page.inputValue('#meeting-detail select'), '', 'the export list resets');
    await p.page.click('#meeting-detail .detail-tools button:nth-of-type(1)');
    await p.page.click('#meeting-detail .segment:nth-child(3) .speaker');
    await p.page.click('#meeting-detail .detail-tools button:nth-of-type(1)');
    await p.page.click('#meeting-detail .detail-tools button:nth-of-type(2)');
    await p.page.click('#meeting-detail .segment:nth-child(1) .btn');
    const sent = (await p.sent()).filter(m => m.type !== 'meeting_select');
    assert.deepEqual(sent, [
        { type: 'meeting_rename', id: ID, title: 'Retro' },
        { type: 'meeting_export', id: ID, format: 'srt' },
        { type: 'meeting_bookmark', id: ID, at_ms: 3723000, label: 'Kick-off' },
        { type: 'meeting_rename_speaker', id: ID, speaker_id: 'sys-1', label: 'Alice' },
        { type: 'meeting_delete', id: ID },
        { type: 'copy', text: 'first', id: 'copy-1' },
    ]);
    assert.deepEqual(dialogs.map(d => d[0] + ':' + d[1] + ':' + d[2]), [
        'prompt:Bookmark label:Bookmark', 'prompt:Speaker name:Speaker 1', 'prompt:Bookmark label:Bookmark',
        'confirm:Delete this meeting, its transcript, notes, and retained audio from this device?:',
    ]);
    await p.close();
});

test('a bookmark during a meeting is placed at the elapsed time', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMeetings();
    await meetingsHost(p, state({ active: true, elapsed_ms: 10000, detail: detail({ status: 'recording', duration_ms: 10000 }) }));
    p.page.on('dialog', d => d.accept('Decision'));
    await p.tick(5000);
    await p.page.click('#meeting-detail .detail-tools button:nth-of-type(1)');
    assert.deepEqual(await p.sentOfType('meeting_bookmark'), [{ type: 'meeting_bookmark', id: ID, at_ms: 15000, label: 'Decision' }]);
    await p.close();
});

test('the reminder: review and start fills an empty title; not now closes; ignoring stores the app once', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    const remind = c => p.host(`window.quillsongMeetingReminder(${js(c)})`);
    await remind({ app_key: 7, app_name: 'Zoom' });
    assert.equal(await p.visible('#reminder'), false, 'a candidate without text names is ignored');
    await remind({ app_key: 'us.zoom', app_name: 'Zoom', suggested_title: 'T'.repeat(600) });
    await p.page.click('#reminder-start');
    assert.equal(await p.visible('#reminder'), false);
    assert.equal((await p.page.inputValue('#meeting-title')).length, 512);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'meeting-start');
    await p.page.fill('#meeting-title', 'Mine');
    await remind({ app_key: 'us.zoom', app_name: 'Zoom', suggested_title: 'Other' });
    await p.page.click('#reminder-start');
    assert.equal(await p.page.inputValue('#meeting-title'), 'Mine', 'a title the user typed stays');
    await remind({ app_key: 'us.zoom', app_name: 'Zoom' });
    await p.page.click('#reminder-later');
    assert.equal(await p.visible('#reminder'), false);
    for (let i = 0; i < 2; i++) {
        await remind({ app_key: 'us.zoom', app_name: 'Zoom' });
        await p.page.click('#reminder-ignore');
    }
    // Each ignore saves at once, without the 250 ms wait.
    assert.deepEqual((await p.sentOfType('save')).map(m => m.config.ignored_meeting_apps), [['us.zoom']]);
    assert.equal(await toastText(p), 'Reminder disabled for this meeting app.');
    // Turning the reminders off hides a visible reminder.
    await remind({ app_key: 'teams', app_name: 'Teams' });
    await nav(p, 'behaviour');
    await p.page.click('#reminders');
    assert.equal(await p.visible('#reminder'), false);
    await p.close();
});

test('history: newest first, local time, copy with its answer, teach with the selection', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain({ status: { history: [[1700000000, 'older words'], { at: 1700000600, text: 'newer words here' }] } });
    await nav(p, 'history');
    const rows = await p.page.evaluate(() => [...document.querySelectorAll('#history-list li')].map(li => [li.querySelector('.time').textContent, li.querySelector('.history-text').textContent]));
    assert.deepEqual(rows.map(r => r[1]), ['newer words here', 'older words']);
    for (const [time] of rows) assert.match(time, /^\d\d:\d\d$/);
    assert.equal(await p.text('#history-count'), '2 dictations');
    await p.page.click('#history-list li:nth-child(1) .btn:nth-of-type(2)');
    const [copy] = await p.sentOfType('copy');
    assert.deepEqual(copy, { type: 'copy', text: 'newer words here', id: 'copy-1' });
    await p.host(`window.quillsongCopyResult(${js(copy.id)}, true, "Copied")`);
    assert.equal(await p.text('#history-list li:nth-child(1) .btn:nth-of-type(2)'), 'Copied');
    await p.tick(1400);
    assert.equal(await p.text('#history-list li:nth-child(1) .btn:nth-of-type(2)'), 'Copy');
    await p.host('window.quillsongCopyResult("copy-99", false, "Copy failed: no clipboard owner")');
    assert.equal(await toastText(p), 'Copy failed: no clipboard owner');
    // Teach takes the selected words when they lie inside the entry, else the whole entry.
    await p.page.evaluate(() => {
        const node = document.querySelector('#history-list li:nth-child(1) .history-text').firstChild;
        const range = document.createRange();
        range.setStart(node, 6);
        range.setEnd(node, 11);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
    });
    await p.page.click('#history-list li:nth-child(1) .btn:nth-of-type(1)');
    assert.deepEqual(await teachFields(p), ['words', '']);
    await p.host('window.quillsongTeachClosed()');
    await p.page.evaluate(() => getSelection().removeAllRanges());
    await p.page.click('#history-list li:nth-child(2) .btn:nth-of-type(1)');
    assert.deepEqual(await teachFields(p), ['older words', '']);
    await p.host('window.quillsongTeachClosed()');
    await p.host('window.quillsongHistory([])');
    assert.equal(await p.visible('#history-empty'), true);
    await p.close();
});

// What a choice on the language panel shows: its model, its note and its badge.
const choices = p => p.page.evaluate(() => [...document.querySelectorAll('#model-choices .choice')]
    .map(b => [b.dataset.model, b.disabled, b.querySelector('.badge')?.textContent ?? '']));

test('no recommendation, default or first-run choice names a model this build cannot install', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    // Even a recommendation of a model this build lacks (as an older host sent on a capable
    // machine) gives way to the language's installable model.
    const p = await openMain({ init: { onboarded: false, language: 'auto', model: '', hardware: { class: 'performance', memory_gib: 16, inference_cores: 8, recommendations: { zh: 'sensevoice', hi: 'qwen3-asr-0.6b', en: 'qwen3-asr-0.6b' } } }, status: { onboarded: false } });
    await p.page.click('#firstrun-grid [data-lang="en"]');
    const [save] = await p.sentOfType('save');
    assert.deepEqual([save.config.language, save.config.model], ['en', 'parakeet-tdt-v3']);
    await p.page.click('#tour-skip');
    await nav(p, 'language');
    assert.deepEqual([await p.text('#model-name'), await p.text('#model-badge')], ['Parakeet TDT v3', 'Recommended']);
    // The models this build cannot install are marked, cannot be chosen and are never recommended.
    assert.deepEqual(await choices(p), [
        ['sensevoice', true, 'Not available in this build'],
        ['parakeet-tdt-v3', false, 'Recommended'],
        ['qwen3-asr-0.6b', true, 'Not available in this build'],
    ]);
    await p.close();
});

test('a language whose models this build cannot install is refused in words, saving nothing', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const words = 'This build of Quillsong cannot install a speech model for this language yet. Choose another language.';
    const p = await openMain({ init: { onboarded: false, language: 'auto', model: '' }, status: { onboarded: false } });
    for (const code of ['ja', 'zh', 'hi']) {
        assert.equal(await p.page.getAttribute(`#firstrun-grid [data-lang="${code}"]`, 'class'), 'lang-btn unavailable', code);
        await p.page.click(`#firstrun-grid [data-lang="${code}"]`);
        assert.equal(await p.text('#firstrun-note'), words, code);
        assert.equal(await p.visible('#firstrun'), true, code);
    }
    assert.deepEqual(await p.sentOfType('save'), []);
    // A language that can be installed still goes through, and clears the note.
    await p.page.click('#firstrun-grid [data-lang="de"]');
    assert.deepEqual((await p.sentOfType('save')).map(m => [m.config.language, m.config.model]), [['de', 'parakeet-tdt-v3']]);
    assert.equal(await p.text('#firstrun-note'), '');
    await p.page.click('#tour-skip');
    // On the language panel: Japanese from German is refused the same way, German stays.
    await nav(p, 'language');
    await p.page.click('#lang-grid [data-lang="ja"]');
    assert.equal(await p.text('#lang-note'), words);
    assert.deepEqual((await p.sentOfType('save')).length, 1);
    assert.equal(await p.page.getAttribute('#lang-grid [data-lang="de"]', 'aria-pressed'), 'true');
    await p.close();
});

test('a language set to a model this build cannot install shows that model as not available', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain({ init: { language: 'ja', model: '' } });
    await nav(p, 'language');
    assert.deepEqual([await p.text('#model-name'), await p.text('#model-badge')], ['SenseVoice', 'Not available in this build']);
    await p.close();
});

test('a failed model says so, counts down to its retry and offers Retry where it can help', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const offline = 'Quillsong could not reach the model server; check the connection.';
    const failed = (failure, extra = {}) => p.host(`window.quillsongStatus(${js(statusObject({ ready: false, model: 'Model error: ' + offline, model_failure: failure, ...extra }))})`);
    const shown = () => p.page.evaluate(() => ({
        banner: !document.getElementById('setup-banner').hidden && document.getElementById('setup-banner').classList.contains('warn'),
        preparing: !document.getElementById('setup-idle').hidden,
        failure: document.getElementById('setup-failed').hidden ? null : document.getElementById('setup-failed-text').textContent,
        retryIn: document.getElementById('setup-retry-line').textContent,
        retry: document.getElementById('model-retry').hidden ? 'hidden' : document.getElementById('model-retry').disabled ? 'disabled' : 'offered',
        pill: document.getElementById('pill-status').textContent,
    }));
    const p = await openMain();
    await failed({ text: offline, retry_in_s: 30, retryable: true, sequence: 1 });
    assert.deepEqual(await shown(), { banner: true, preparing: false, failure: 'The speech model could not be prepared. ' + offline, retryIn: 'Retrying in 30 s', retry: 'offered', pill: 'Model failed' });
    await p.page.click('#model-retry');
    await p.page.click('#model-retry', { force: true });
    assert.deepEqual(await p.sent(), [{ type: 'model_retry' }], 'one request, however often it is clicked');
    await failed({ text: offline, retry_in_s: 29, retryable: true, sequence: 1 });
    assert.deepEqual([(await shown()).retryIn, (await shown()).retry], ['Retrying in 29 s', 'disabled']);
    // The asked-for attempt failed as well (too quickly for the page to see it run) and left the
    // planned retry where it was: the countdown goes on down, but the new failure's sequence
    // number offers Retry again.
    await failed({ text: offline, retry_in_s: 28, retryable: true, sequence: 2 });
    assert.deepEqual([(await shown()).retryIn, (await shown()).retry], ['Retrying in 28 s', 'offered']);
    await p.page.click('#model-retry');
    assert.deepEqual(await p.sent(), [{ type: 'model_retry' }, { type: 'model_retry' }]);
    // At the schedule's longest delay a failed Retry publishes the same countdown again.
    await failed({ text: offline, retry_in_s: 600, retryable: true, sequence: 3 });
    assert.equal((await shown()).retry, 'offered');
    await p.page.click('#model-retry');
    await failed({ text: offline, retry_in_s: 600, retryable: true, sequence: 4 });
    assert.equal((await shown()).retry, 'offered');
    assert.equal((await p.sent()).length, 3);
    // The retry runs: the banner prepares again, and a later failure may be retried again.
    await failed(null);
    const { retryIn, ...preparing } = await shown();
    assert.deepEqual(preparing, { banner: false, preparing: true, failure: null, retry: 'offered', pill: 'Starting…' });
    // A download in progress shows instead of an older failure.
    await failed({ text: offline, retry_in_s: 5, retryable: true }, { download: { label: 'Parakeet TDT v3', pct: 1, done: 1, total: 640 } });
    assert.equal((await shown()).failure, null);
    // A model no retry can help: no Retry, no countdown.
    await failed({ text: 'This build of Quillsong cannot install this speech model; choose another model or language.', retry_in_s: null, retryable: false });
    assert.deepEqual([(await shown()).retryIn, (await shown()).retry], ['', 'hidden']);
    assert.deepEqual(p.errors, []);
    await p.close();
});

const teachFields = p => p.page.evaluate(() => [document.getElementById('teach-heard').value, document.getElementById('teach-written').value]);

test('first run: choosing a language saves at once, closes the dialog and starts the tour on Home', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain({ init: { onboarded: false, language: 'auto', model: '', catalogue: ALL_INSTALLABLE }, status: { onboarded: false } });
    assert.equal(await p.visible('#firstrun'), true);
    assert.equal(await p.page.evaluate(() => document.getElementById('app').inert), true);
    assert.equal(await p.page.locator('#firstrun-grid .lang-btn').count(), 29);
    await p.page.click('#firstrun-grid [data-lang="zh"]');
    const saves = await p.sentOfType('save');
    assert.equal(saves.length, 1, 'no 250 ms wait');
    assert.deepEqual([saves[0].config.language, saves[0].config.model, saves[0].config.onboarded], ['zh', 'sensevoice', true]);
    assert.equal(await p.visible('#firstrun'), false);
    assert.equal(await p.visible('#tour'), true);
    assert.equal(await p.text('#tour-step'), 'Tour · 1 / 4');
    assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('section.panel')].filter(s => !s.hidden).map(s => s.dataset.panel)), ['home']);
    assert.equal(await p.text('#lang-note'), 'Switching model…');
    await p.tick(4000);
    assert.equal(await p.text('#lang-note'), '');
    // The status still saying "not onboarded" does not bring the dialog back while the tour runs.
    await p.host(`window.quillsongStatus(${js(statusObject({ onboarded: false, listening: true }))})`);
    assert.equal(await p.visible('#firstrun'), false);
    await p.close();
});

test('a refused first-run save stops the tour and the page follows the settings again', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain({ init: { onboarded: false }, status: { onboarded: false } });
    await p.page.click('#firstrun-grid [data-lang="en"]');
    const [save] = await p.sentOfType('save');
    await p.host(`window.quillsongConfigResult(${save.request_id}, false, false, "Could not save settings: the settings queue is busy or unavailable", ${js({ ...save.config, onboarded: false, language: 'auto' })})`);
    assert.equal(await p.visible('#tour'), false);
    assert.equal(await p.visible('#firstrun'), true);
    assert.equal(await toastText(p), 'Could not save settings: the settings queue is busy or unavailable');
    await p.close();
});

test('the language panel switches models only when the choice differs', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain({ init: { language: 'en', model: 'parakeet-tdt-v3', catalogue: ALL_INSTALLABLE } });
    await nav(p, 'language');
    await p.page.click('#lang-grid [data-lang="en"]');
    assert.deepEqual(await p.sentOfType('save'), []);
    await p.page.click('#lang-grid [data-lang="de"]');
    // English used Parakeet already, and German shares it: only the preference changes.
    assert.equal(await p.text('#lang-note'), 'Language preference saved');
    await p.page.click('#lang-grid [data-lang="ko"]');
    assert.equal(await p.text('#lang-note'), 'Switching model…');
    assert.deepEqual((await p.sentOfType('save')).map(m => [m.config.language, m.config.model]), [['de', 'parakeet-tdt-v3'], ['ko', 'sensevoice']]);
    assert.equal(await p.visible('#tour'), false);
    await p.page.click('#lang-grid [data-lang="en"]');
    await p.page.click('[data-model="qwen3-asr-0.6b"]');
    assert.equal(await p.text('#model-badge'), 'Selected');
    await p.tick(250);
    assert.deepEqual((await p.sentOfType('save')).at(-1).config.model, 'qwen3-asr-0.6b');
    await p.close();
});

// The ring's box around its element, 4 pixels out on every side, as the page shows it now.
const ringAround = (p, selector) => p.page.evaluate(sel => {
    const ring = document.getElementById('tour-ring').getBoundingClientRect();
    const target = document.querySelector(sel).getBoundingClientRect();
    return [ring.left - target.left, ring.top - target.top, ring.width - target.width, ring.height - target.height];
}, selector);
// The ring's box once the page has laid itself out again: polled from here, since the page's
// own timers only run when the test advances its clock.
async function ringSettlesAround(p, selector) {
    const deadline = Date.now() + 30000;
    let box = await ringAround(p, selector);
    while (box.join() !== '-4,-4,8,8' && Date.now() < deadline) {
        await new Promise(done => setTimeout(done, 20));
        box = await ringAround(p, selector);
    }
    return box;
}

test('the tour ring follows its element as the layout moves, and the tour closes when Home is left', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    // No talk keys: the ring still surrounds the talk block, not an empty strip of chips.
    const p = await openMain({ init: { talk: [] } });
    await p.page.click('#tour-start');
    assert.deepEqual(await ringAround(p, '#home-talk'), [-4, -4, 8, 8]);
    assert.ok(await p.page.evaluate(() => document.getElementById('tour-ring').getBoundingClientRect().height) > 30);
    const before = await p.page.evaluate(() => document.getElementById('tour-ring').getBoundingClientRect().top);
    // A banner above Home pushes the talk block down; the ring goes with it.
    await p.host(`window.quillsongStatus(${js(statusObject({ sound_server: false }))})`);
    assert.deepEqual(await ringSettlesAround(p, '#home-talk'), [-4, -4, 8, 8]);
    assert.ok(await p.page.evaluate(() => document.getElementById('tour-ring').getBoundingClientRect().top) > before);
    // The window narrows: the ring and the bubble are placed again.
    await p.page.setViewportSize({ width: 900, height: 640 });
    assert.deepEqual(await ringSettlesAround(p, '#home-talk'), [-4, -4, 8, 8]);
    // Leaving Home (here through the sidebar while the tour points at it) ends the tour.
    await p.page.click('#tour-next');
    assert.deepEqual(await ringAround(p, '.nav[data-panel="triggers"]'), [-4, -4, 8, 8]);
    await nav(p, 'triggers');
    assert.equal(await p.visible('#tour'), false);
    assert.equal(await p.visible('#tour-bubble'), false);
    // Back on Home the tour stays closed, and a new one starts from the first step.
    await nav(p, 'home');
    assert.equal(await p.visible('#tour'), false);
    await p.page.click('#tour-start');
    assert.equal(await p.text('#tour-step'), 'Tour · 1 / 4');
    await p.close();
});

test('the tour walks four steps, goes back, and stops when its element is gone', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await p.page.click('#tour-start');
    const step = async () => [await p.text('#tour-step'), await p.text('#tour-title')];
    assert.deepEqual(await step(), ['Tour · 1 / 4', 'Hold your key and speak']);
    await p.page.click('#tour-next');
    assert.deepEqual(await step(), ['Tour · 2 / 4', 'Your shortcuts live here']);
    await p.page.click('#tour-back');
    await p.page.click('#tour-next');
    await p.page.click('#tour-next');
    assert.deepEqual(await step(), ['Tour · 3 / 4', 'Choose what you speak']);
    // The bubble sits right of the sidebar button, 12 px away.
    const [bubble, target] = await p.page.evaluate(() => [document.getElementById('tour-bubble').getBoundingClientRect().left,
        document.querySelector('.nav[data-panel="language"]').getBoundingClientRect().right]);
    assert.equal(bubble, target + 12);
    await p.page.evaluate(() => document.querySelector('.nav[data-panel="behaviour"]').remove());
    await p.page.click('#tour-next');
    assert.equal(await p.visible('#tour'), false);
    await p.close();
});

// Meetings as a finished recording leaves them in the store: metadata and transcript lines.
function storeMeeting(root, n, title, lines) {
    const id = `17650000${String(n).padStart(5, '0')}-4242-${n}`;
    const start = 1765000000000 + n * 86400000;
    const segments = lines.map((text, i) => ({ id: i + 1, start_ms: i * 30000, end_ms: i * 30000 + 25000, speaker_id: 'you', source: 'microphone', text }));
    const meeting = {
        schema_version: 1, id, title, created_at_ms: start, updated_at_ms: start + 600000, started_at_ms: start,
        ended_at_ms: start + 600000, duration_ms: 600000, segment_count: segments.length, status: 'completed',
        source: { kind: 'live', microphone: true, system_audio: false }, language: 'en',
        audio_retention: 'delete_after_transcription', speakers: [{ id: 'you', label: 'You', source: 'microphone' }],
        bookmarks: [], summary: null, error: null,
    };
    const dir = join(root, 'meetings', id);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'meeting.json'), JSON.stringify(meeting, null, 2));
    writeFileSync(join(dir, 'transcript.jsonl'), segments.map(s => JSON.stringify(s) + '\n').join(''));
    return id;
}

test('the panel lists, selects, renames, searches, exports and deletes through the real meeting service', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const root = mkdtempSync(join(tmpdir(), 'quillsong-meetings-'));
    // The service lists the store once as it starts, so the meetings are in place before it does.
    const standup = storeMeeting(root, 1, 'Standup', ['We ship the beta on Friday.', 'Budget is fine.']);
    const review = storeMeeting(root, 2, 'Design review', ['The panel needs a search box.']);
    const sim = HostSimulator.start(root, { QUILLSONG_SIM_MEETINGS: '1' });
    try {
        const p = await openPage('main.html');
        await exchange(p, sim);
        await nav(p, 'meetings');
        await pass(p, sim);
        const rows = async () => p.page.$$eval('#meeting-list li button', bs => bs.map(b => b.getAttribute('data-id')));
        // The newest change first.
        assert.deepEqual(await rows(), [review, standup]);

        await p.page.click(`#meeting-list button[data-id="${standup}"]`);
        await exchange(p, sim);
        assert.equal(await p.page.inputValue('#meeting-detail .detail-title'), 'Standup');
        assert.equal(await p.page.locator('#meeting-detail .segment').count(), 2);

        await p.page.fill('#meeting-detail .detail-title', '  Standup (beta)  ');
        await p.page.dispatchEvent('#meeting-detail .detail-title', 'change');
        await exchange(p, sim);
        assert.equal(await p.text('#meeting-message'), 'Meeting renamed.');
        assert.deepEqual(await rows(), [standup, review]);
        assert.equal(JSON.parse(readFileSync(join(root, 'meetings', standup, 'meeting.json'), 'utf8')).title, 'Standup (beta)');

        await p.page.fill('#meeting-search', 'search box');
        await p.page.dispatchEvent('#meeting-search', 'input');
        await p.tick(200);
        await exchange(p, sim);
        assert.deepEqual(await rows(), [review]);
        assert.equal(await p.text('#meeting-list .excerpt'), 'The panel needs a search box.');
        await p.page.fill('#meeting-search', '');
        await p.page.dispatchEvent('#meeting-search', 'input');
        await p.tick(200);
        await exchange(p, sim);

        // Export: the native dialog picks the file; a cancelled dialog writes nothing.
        const target = join(root, 'standup.md');
        await p.page.selectOption('#meeting-detail select', 'md');
        const opened = await exchange(p, sim);
        assert.deepEqual(opened.calls, ['@export-dialog "quillsong-meeting.md"']);
        await pass(p, sim, '@save null');
        await p.page.selectOption('#meeting-detail select', 'md');
        await exchange(p, sim);
        await pass(p, sim, '@save ' + JSON.stringify(target));
        assert.equal(await p.text('#meeting-message'), 'Exported to ' + target);
        assert.match(readFileSync(target, 'utf8'), /^# Standup \(beta\)/);
        // The same file again is refused and left as it was.
        await p.page.selectOption('#meeting-detail select', 'md');
        await exchange(p, sim);
        await pass(p, sim, '@save ' + JSON.stringify(target));
        assert.equal(await p.text('#meeting-message'), 'The export target already exists; choose a new file name.');

        // Delete asks first; declining keeps the meeting.
        let answer = false;
        p.page.on('dialog', d => (answer ? d.accept() : d.dismiss()));
        await p.page.click('#meeting-detail .danger');
        await exchange(p, sim);
        assert.deepEqual(await rows(), [standup, review]);
        answer = true;
        await p.page.click('#meeting-detail .danger');
        await exchange(p, sim);
        assert.equal(await p.text('#meeting-message'), 'Meeting deleted from this device.');
        assert.deepEqual(await rows(), [review]);
        assert.equal(await p.page.getAttribute('#meeting-detail', 'hidden'), '');
        assert.equal(existsSync(join(root, 'meetings', standup)), false);
        await p.close();
    } finally {
        await sim.stop();
        rmSync(root, { recursive: true, force: true });
    }
});
