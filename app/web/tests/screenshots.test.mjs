// Pictures of every panel and overlay of the main page for a person to look at, written to
// build/test/test/screenshots/. The test fails only when a page reports a script error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, js, PAGE_TEST_TIMEOUT_MS } from './harness.mjs';
import { SAMPLE_MEETING as meeting, SAMPLE_MEETINGS as meetings, openMain, statusObject, nav } from './main-fixture.mjs';

useBrowser();

const history = [[1700000000, 'Please send the draft to Ana before Friday.'], [1700000300, 'Ship it on Friday, then we review the numbers on Monday morning.'],
    [1700000900, 'Quillsong types what I say into any text field.']];
const status = statusObject({ totals: { chars: 48200, dictations: 131, words: 12840 }, history, model: 'Parakeet TDT v3 · 640 MB · ready' });

async function shot(name, setup, options = {}) {
    const p = await openMain({ status, ...options });
    await p.page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
    await setup(p);
    await p.screenshot(name + '.png');
    assert.deepEqual(p.errors, [], name);
    await p.close();
}

test('screenshots of the main page', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    await shot('main-home', async () => {});
    await shot('main-shortcuts', async p => {
        await nav(p, 'triggers');
        await p.page.click('[data-add="send"]');
        await p.host('window.quillsongCaptured("send", "key:ControlLeft")');
    }, { init: { talk: ['key:ControlRight', 'mouse_x2', 'trigger:{"gamepad_button":{"device":{"serial":"AB12"},"button":"south"}}'], teach: [] } });
    await shot('main-language', p => nav(p, 'language'));
    await shot('main-language-chinese', async p => { await nav(p, 'language'); await p.page.click('#lang-grid [data-lang="zh"]'); });
    await shot('main-language-chinese-models', async p => {
        await nav(p, 'language');
        await p.page.click('#lang-grid [data-lang="zh"]');
        await p.page.evaluate(() => { document.getElementById('content').scrollTop = 10000; });
    });
    await shot('main-dictionary', p => nav(p, 'dictionary'), { init: { dict: [['colour', 'color'], ['teh', 'the'], ['quill song', 'Quillsong'], ['kubernetes', 'Kubernetes'], ['a p i', 'API']] } });
    await shot('main-meetings', async p => { await nav(p, 'meetings'); await p.host(`window.quillsongMeetings(${js(meetings)})`); });
    await shot('main-meetings-detail', async p => {
        await nav(p, 'meetings');
        await p.host(`window.quillsongMeetings(${js(meetings)})`);
        await p.page.evaluate(() => { document.getElementById('content').scrollTop = 10000; });
    });
    await shot('main-meetings-live', async p => {
        await nav(p, 'meetings');
        await p.host(`window.quillsongMeetings(${js({ ...meetings, active: true, elapsed_ms: 754000, detail: { ...meeting, title: 'Design review', status: 'recording' } })})`);
        await p.host(`window.quillsongStatus(${js({ ...status, meeting_active: true })})`);
    });
    await shot('main-history', p => nav(p, 'history'));
    for (const tab of ['general', 'dictation', 'system']) {
        await shot('main-settings-' + tab, async p => {
            await nav(p, 'behaviour');
            await p.page.click(`.tab[data-tab="${tab}"]`);
        }, { init: { ignored_meeting_apps: ['us.zoom.xos'], input_device: 'alsa_input.gone' } });
    }
    await shot('main-first-run', async () => {}, { init: { onboarded: false }, status: { ...status, onboarded: false } });
    await shot('main-tour', async p => { await p.page.click('#tour-start'); await p.page.click('#tour-next'); });
    await shot('main-downloading', async p => {
        await p.host(`window.quillsongStatus(${js({ ...status, ready: false, permissions_ok: false, download: { label: 'Parakeet TDT v3', pct: 42.4, done: 271.4, total: 640 } })})`);
    });
    await shot('main-reminder-and-toast', async p => {
        await p.host('window.quillsongMeetingReminder({"app_key":"us.zoom.xos","app_name":"Zoom","suggested_title":"Standup"})');
        await p.host('window.quillsongRuntimeError("Wait for the local speech model to finish loading.")');
    });
    await shot('main-update-offer', async p => {
        await p.host(`window.quillsongStatus(${js({ ...status, listening: true, update: { version: '1.3.0', url: 'https://u.invalid', notes: 'Faster start', sha256: 'a'.repeat(64), size: 1 } })})`);
    });
    await shot('main-french', p => nav(p, 'behaviour'), { locale: 'fr-FR' });
    await shot('main-chinese', async () => {}, { locale: 'zh-CN' });
    await shot('main-teach-capsule', p => p.host('window.quillsongTeach("quill song", true)'), { viewport: { width: 640, height: 90 } });
    await shot('main-learned-correction', p => p.host(`window.quillsongCorrectionResult(${js({ ok: true, msg: 'Learned “teh” → “the”.', revision: '1'.repeat(64), rules: [['teh', 'the']], changes: [{ from: 'teh', to: 'the', previous: null }] })})`));
    await shot('main-narrow', p => nav(p, 'behaviour'), { viewport: { width: 720, height: 480 } });
    // The first run on a machine that suits a model this build cannot install: English gets the
    // one it can, and a language without one is refused in words.
    const firstRun = { init: { onboarded: false, language: 'auto', model: '' }, status: { ...status, ready: false, onboarded: false } };
    await shot('main-first-run-japanese-refused', p => p.page.click('#firstrun-grid [data-lang="ja"]'), firstRun);
    await shot('main-first-run-english-chosen', p => p.page.click('#firstrun-grid [data-lang="en"]'), firstRun);
    await shot('main-first-run-english-language-panel', async p => {
        await p.page.click('#firstrun-grid [data-lang="en"]');
        await p.page.click('#tour-skip');
        await nav(p, 'language');
        await p.page.evaluate(() => { document.getElementById('content').scrollTop = 10000; });
    }, firstRun);
    await shot('main-model-failure-retry', async p => {
        const offline = 'Quillsong could not reach the model server; check the connection.';
        await p.host(`window.quillsongStatus(${js({ ...status, ready: false, model: 'Model error: ' + offline, model_failure: { text: offline, retry_in_s: 30, retryable: true } })})`);
    });
    await shot('main-no-sound-server', p => p.host(`window.quillsongStatus(${js({ ...status, sound_server: false })})`));
    await shot('main-wayland', p => p.host(`window.quillsongStatus(${js({ ...status, wayland: true })})`));
    await shot('main-settings-no-tray', async p => {
        await nav(p, 'behaviour');
        await p.host(`window.quillsongStatus(${js({ ...status, tray: false })})`);
    });
    await shot('main-dictionary-unusable', p => nav(p, 'dictionary'), { init: { dict: [], dict_revision: null,
        dict_error: 'The dictionary file /home/ana/.local/share/Quillsong/replacements.txt is not UTF-8 text (the first bad byte is at position 7). Quillsong left it as it is; save it as UTF-8 or move it away, then restart Quillsong.' } });
    await shot('main-first-run-settings-set-aside', p => p.host('window.quillsongSettingsSetAside("Quillsong could not read its settings file, so it started with default settings. The old file was kept at /home/ana/.local/share/Quillsong/quillsong.toml.invalid-1765680000-4242-0/contents.")'),
        { init: { onboarded: false }, status: { ...status, onboarded: false } });
    await shot('main-tour-after-first-run', async p => {
        await p.page.click('#firstrun-grid [data-lang="en"]');
        await p.host(`window.quillsongStatus(${js({ ...status, sound_server: false })})`);
        await p.tick(50);
    }, { init: { onboarded: false }, status: { ...status, onboarded: false } });
});
