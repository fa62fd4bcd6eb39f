import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { useBrowser, openPage, js, pagePath, PAGE_TEST_TIMEOUT_MS } from './harness.mjs';
import { CATALOGUE, openMain, initObject, statusObject, toastText, nav } from './main-fixture.mjs';

useBrowser();

const CSP = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; connect-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

test('each page carries the content security policy and fetches nothing', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    for (const name of ['main.html', 'review.html', 'indicator.html']) {
        const html = readFileSync(pagePath(name), 'utf8');
        assert.match(html, /^<!doctype html>\n<html lang="en">/, name);
        assert.doesNotMatch(html, /data-inline=/, name);
        const p = await openPage(name);
        const csp = await p.page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
        assert.equal(csp, CSP, name);
        assert.equal(await p.page.getAttribute('meta[name="viewport"]', 'content'), 'width=device-width, initial-scale=1', name);
        assert.deepEqual(p.requests.filter(u => !u.startsWith('data:text/html')), [], name);
        assert.deepEqual(p.errors, [], name);
        await p.close();
    }
});

test('the page says ready once its script has run', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openPage('main.html');
    assert.deepEqual(await p.sent(), [{ type: 'ready' }]);
    await p.close();
    // Without a bridge the page still loads, and its sends report failure without errors.
    const q = await openPage('main.html', { bridge: false });
    await q.host(`window.quillsongInit(${js(initObject())})`);
    assert.deepEqual(q.errors, []);
    await q.close();
});

test('the page sniffs no platform: the desktop frame carries the window buttons everywhere', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    for (const platform of ['Linux x86_64', 'MacIntel', 'Win32']) {
        const p = await openMain({ platform });
        const got = await p.page.evaluate(() => ({
            classes: [...document.documentElement.classList].filter(c => c !== 'capsule'),
            buttons: getComputedStyle(document.getElementById('winbtns')).display !== 'none',
            padding: getComputedStyle(document.getElementById('titlebar')).paddingLeft,
        }));
        assert.deepEqual(got, { classes: [], buttons: false, padding: '14px' }, platform);
        await p.close();
    }
});

test('the title bar asks the host to move the window, on every press', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await p.page.mouse.move(300, 20);
    await p.page.mouse.down();
    await p.page.mouse.up();
    await p.page.dblclick('#titlebar', { position: { x: 600, y: 20 } });
    // A double click is two presses on the drag area.
    assert.deepEqual((await p.sent()).map(m => m.type), ['drag', 'drag', 'drag']);
    await p.close();
});

// The host closes the window through the page's unseen close button, with this script.
const HOST_CLOSE = "(() => { const b = document.getElementById('wb-close'); if (b) b.click(); else window.ipc.postMessage(JSON.stringify({type: 'close'})); })()";

test('the close button first explains the tray, then closes at once', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await p.host(HOST_CLOSE);
    assert.equal(await toastText(p), 'Quillsong is still running in the tray — click the tray icon to reopen, right-click to quit.');
    await p.tick(1499);
    assert.deepEqual(await p.sent(), []);
    await p.tick(1);
    assert.deepEqual(await p.sent(), [{ type: 'close' }]);
    await p.host(HOST_CLOSE);
    assert.deepEqual(await p.sent(), [{ type: 'close' }, { type: 'close' }]);
    await p.close();
});

test('a page made after the tray was explained in this run closes at once', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain({ init: { tray_note_given: true } });
    await p.host(HOST_CLOSE);
    assert.deepEqual(await p.sent(), [{ type: 'close' }]);
    assert.equal(await toastText(p), null);
    await p.close();
});

test('exactly one panel is on; choosing one marks it and starts at the top', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain({ viewport: { width: 900, height: 400 } });
    const state = () => p.page.evaluate(() => ({
        on: [...document.querySelectorAll('section.panel')].filter(s => !s.hidden).map(s => s.dataset.panel),
        current: [...document.querySelectorAll('.nav[aria-current="page"]')].map(n => n.dataset.panel),
        scroll: document.getElementById('content').scrollTop,
        focus: document.activeElement.closest('section') ? document.activeElement.closest('section').dataset.panel : null,
    }));
    const order = await p.page.evaluate(() => [...document.querySelectorAll('#sidebar .nav, #sidebar .nav-sep')].map(n => n.dataset.panel || '|'));
    assert.deepEqual(order, ['home', 'triggers', 'language', '|', 'dictionary', 'meetings', 'history', 'behaviour']);
    await nav(p, 'language');
    await p.page.evaluate(() => { document.getElementById('content').scrollTop = 200; });
    await nav(p, 'behaviour');
    assert.deepEqual(await state(), { on: ['behaviour'], current: ['behaviour'], scroll: 0, focus: null });
    // The Home buttons that lead to a panel also move the focus to its heading.
    await nav(p, 'home');
    await p.page.click('#home-model');
    assert.deepEqual(await state(), { on: ['language'], current: ['language'], scroll: 0, focus: 'language' });
    await nav(p, 'home');
    await p.page.focus('#panel-home [data-target="triggers"]');
    await p.page.keyboard.press('Enter');
    assert.deepEqual((await state()).on, ['triggers']);
    await p.close();
});

test('the panel asked for at start opens; an unknown one leaves Home on', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    for (const [panel, on] of [['meetings', 'meetings'], ['behaviour', 'behaviour'], ['bogus', 'home'], ['', 'home']]) {
        const p = await openMain({ init: { panel } });
        const shown = await p.page.evaluate(() => [...document.querySelectorAll('section.panel')].filter(s => !s.hidden).map(s => s.dataset.panel));
        assert.deepEqual(shown, [on], panel);
        await p.close();
    }
});

test('the display language follows the browser for auto and the setting otherwise', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const cases = [
        // browser locale, ui_lang, language shown, the Settings button
        ['fr-FR', 'auto', 'fr', 'Réglages'],
        ['fr-CA', 'auto', 'fr', 'Réglages'],
        ['it-IT', 'auto', 'en', 'Settings'],
        ['zh-TW', '', 'zh', '设置'],
        ['es-ES', 'auto', 'es', 'Ajustes'],
        ['en-US', 'de', 'de', 'Einstellungen'],
        ['de-DE', 'en', 'en', 'Settings'],
    ];
    for (const [locale, uiLang, lang, settings] of cases) {
        const p = await openMain({ locale, init: { ui_lang: uiLang } });
        assert.equal(await p.page.evaluate(() => document.documentElement.lang), lang, `${locale} ${uiLang}`);
        assert.equal(await p.text('.nav[data-panel="behaviour"] span:last-child'), settings, `${locale} ${uiLang}`);
        await p.close();
    }
});

test('a translated page keeps blanks, translates attributes and leaves the user\'s texts alone', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain({ locale: 'de-DE', init: { dict: [['Save', 'Home']] },
        status: { history: [[1700000000, 'Settings']] } });
    assert.equal(await p.page.getAttribute('#dict-heard', 'placeholder'), 'Wort, wie es gehört wird');
    assert.equal(await p.page.getAttribute('#wb-close', 'aria-label'), 'Schließen');
    assert.equal(await p.page.evaluate(() => document.getElementById('version-line').textContent), 'v1.2.1 · ● aktiv');
    assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('#dict-list li span')].map(s => s.textContent)), ['Save', '→', 'Home']);
    assert.equal(await p.text('.history-text'), 'Settings');
    assert.equal(await p.text('#ui-lang option[value="en"]'), 'English');
    assert.equal(await p.text('#lang-grid [data-lang="en"]'), 'Englisch');
    assert.equal(await p.text('#dict-count'), '1 Regel');
    await p.close();
});

test('choosing another display language only takes effect when the window is reopened', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await nav(p, 'behaviour');
    await p.page.selectOption('#ui-lang', 'de');
    assert.equal(await p.text('.nav[data-panel="behaviour"] span:last-child'), 'Settings');
    assert.equal(await toastText(p), 'Display language saved — reopen this window to apply it.');
    // A second init (the window reloaded its page state) does not translate again either.
    await p.host(`window.quillsongInit(${js({ ui_lang: 'de' })})`);
    assert.equal(await p.text('.nav[data-panel="behaviour"] span:last-child'), 'Settings');
    await p.close();
});

test('every translation table covers the same texts, and every text is one the page uses', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    const tables = await p.page.evaluate(() => window.QS_I18N);
    const keys = Object.keys(tables.zh).sort();
    assert.ok(keys.length > 200);
    for (const lang of ['es', 'fr', 'de']) assert.deepEqual(Object.keys(tables[lang]).sort(), keys, lang);
    for (const lang of ['zh', 'es', 'fr', 'de']) {
        for (const key of keys) assert.ok(typeof tables[lang][key] === 'string' && tables[lang][key] !== '', `${lang}: ${key}`);
    }
    const source = readFileSync(pagePath('main.html'), 'utf8');
    const withoutTable = source.replace(/const ROWS = \[[\s\S]*?\n  \];/, '');
    // Language names come from the host's catalogue.
    const languageNames = CATALOGUE.languages.map(l => l.name);
    for (const key of keys) {
        const html = key.replace(/&/g, '&amp;');
        const quoted = [`'${key.replace(/'/g, "\\'")}'`, `>${html}<`, `"${html}"`];
        assert.ok(quoted.some(q => withoutTable.includes(q)) || withoutTable.includes(key) || languageNames.includes(key),
            `unused translation: ${key}`);
    }
    await p.close();
});

test('key and control names', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const both = [
        ['', 'Off'], ['off', 'Off'], ['mouse_x2', 'Mouse fwd (X2)'], ['mouse_x1', 'Mouse back (X1)'],
        ['key:Fn', 'Fn'], ['key:Space', 'Space'], ['key:Tab', 'Tab'], ['key:Backquote', '`'], ['key:ArrowLeft', '←'],
        ['key:ArrowRight', '→'], ['key:ArrowUp', '↑'], ['key:ArrowDown', '↓'], ['key:Home', 'Home'], ['key:End', 'End'],
        ['key:PageUp', 'Page Up'], ['key:PageDown', 'Page Down'], ['key:F13', 'F13'], ['key:Pause', 'Pause'],
        ['trigger:{"gamepad_button":{"device":{"serial":"AB12"},"button":"south"}}', 'Gamepad · South / A · AB12'],
        ...[['east', 'East / B'], ['west', 'West / X'], ['north', 'North / Y'], ['left_shoulder', 'Left shoulder'],
            ['right_shoulder', 'Right shoulder'], ['left_thumb', 'Left stick'], ['right_thumb', 'Right stick'],
            ['start', 'Start'], ['back', 'Back'], ['guide', 'Guide'], ['dpad_up', 'D-pad up'], ['dpad_down', 'D-pad down'],
            ['dpad_left', 'D-pad left'], ['dpad_right', 'D-pad right']]
            .map(([b, n]) => [`trigger:{"gamepad_button":{"button":"${b}"}}`, 'Gamepad · ' + n]),
        ['trigger:{"gamepad_button":{"device":{"vendor_id":1118,"product_id":2824},"button":"guide"}}', 'Gamepad · Guide · 045E:0B08'],
        ...[[205, 'Play / pause'], [181, 'Next track'], [182, 'Previous track'], [183, 'Stop'], [226, 'Mute'],
            [233, 'Volume up'], [234, 'Volume down'], [388, 'usage 0x184']]
            .map(([u, n]) => [`trigger:{"consumer_control":{"usage":${u}}}`, 'Media · ' + n]),
        ['trigger:{"hid_button":{"device":{"vendor_id":4660,"product_id":22136},"usage_page":9,"usage":171}}', 'HID 9:ab · 1234:5678'],
        ['trigger:{"hid_button":{"usage_page":65280,"usage":1,"control":"pedal"}}', 'HID ff00:1 / pedal'],
        ['trigger:{not json', 'External device button'],
        ['trigger:{"keyboard":{}}', 'External device button'],
        ['trigger:[1,2]', 'External device button'],
        ['trigger:{"gamepad_button":{"button":"turbo"}}', 'External device button'],
    ];
    const linux = [['key:CapsLock', 'Caps Lock'], ['key:ControlRight', 'Right Ctrl'], ['key:ControlLeft', 'Left Ctrl'],
        ['key:AltRight', 'Right Alt'], ['key:AltLeft', 'Left Alt'], ['key:ShiftRight', 'Right Shift'],
        ['key:ShiftLeft', 'Left Shift'], ['key:MetaRight', 'Right Super'], ['key:MetaLeft', 'Left Super'], ['key:Delete', 'Delete']];
    // The same names whatever the browser says its platform is.
    for (const platform of ['Linux x86_64', 'MacIntel']) {
        const table = [...both, ...linux];
        const p = await openMain({ platform });
        const got = await p.page.evaluate(codes => codes.map(c => window.labelFor(c)), table.map(r => r[0]));
        assert.deepEqual(got, table.map(r => r[1]), platform);
        await p.close();
    }
});

test('number shortening, durations and meeting times', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    const numbers = [[0, '0'], [9999, '9999'], [10000, '10.0k'], [12345, '12.3k'], [99999, '99.9k'], [100000, '100k'],
        [999999, '999k'], [1000000, '1.0M'], [12345678, '12.3M']];
    assert.deepEqual(await p.page.evaluate(ns => ns.map(n => window.shortNumber(n)), numbers.map(r => r[0])), numbers.map(r => r[1]));
    const durations = [[1, '1m'], [59, '59m'], [60, '1h'], [61, '1h 1m'], [125, '2h 5m'], [180, '3h']];
    assert.deepEqual(await p.page.evaluate(ds => ds.map(d => window.durationText(d)), durations.map(r => r[0])), durations.map(r => r[1]));
    const clocks = [[0, '00:00'], [59999, '00:59'], [61000, '01:01'], [3599999, '59:59'], [3600000, '01:00:00'], [36061000, '10:01:01']];
    assert.deepEqual(await p.page.evaluate(cs => cs.map(c => window.clockText(c)), clocks.map(r => r[0])), clocks.map(r => r[1]));
    await p.close();
});

test('the tour bubble goes right, else left, else below or above, 12 pixels inside the window', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const view = { width: 900, height: 600 };
    const bubble = { width: 280, height: 120 };
    const cases = [
        // target rectangle, side, left, top
        [{ left: 10, top: 100, width: 100, height: 30 }, 'right', 122, 55],
        [{ left: 10, top: 0, width: 100, height: 20 }, 'right', 122, 12],
        [{ left: 10, top: 580, width: 100, height: 20 }, 'right', 122, 468],
        [{ left: 600, top: 300, width: 100, height: 40 }, 'left', 308, 260],
        [{ left: 100, top: 200, width: 700, height: 50 }, 'below', 310, 262],
        [{ left: 0, top: 400, width: 900, height: 150 }, 'above', 310, 268],
        [{ left: -50, top: 100, width: 990, height: 30 }, 'below', 305, 142],
    ];
    const p = await openMain();
    const got = await p.page.evaluate(([c, b, v]) => c.map(r => window.tourPlacement(r[0], b, v)), [cases, bubble, view]);
    assert.deepEqual(got, cases.map(([, side, left, top]) => ({ side, left, top })));
    await p.close();
});

test('status: the download banner, its announcement and the permission banner', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain({ status: { ready: false } });
    const status = o => p.host(`window.quillsongStatus(${js(statusObject(o))})`);
    assert.equal(await p.visible('#setup-idle'), true);
    const download = (pct) => ({ ready: false, download: { label: 'SenseVoice', pct, done: 10, total: 229 } });
    const announcements = [];
    for (const pct of [3.2, 7.9, 12.5, 19.99, 150, -4, null]) {
        await status(download(pct));
        announcements.push(await p.page.evaluate(() => document.getElementById('setup-announce').textContent));
    }
    assert.deepEqual(announcements, ['Downloading SenseVoice — 0%', 'Downloading SenseVoice — 0%', 'Downloading SenseVoice — 10%',
        'Downloading SenseVoice — 10%', 'Downloading SenseVoice — 100%', 'Downloading SenseVoice — 0%', 'Downloading SenseVoice — 0%']);
    await status(download(42.46));
    assert.equal(await p.page.evaluate(() => document.getElementById('setup-bar').style.width), '42.5%');
    await status({ ready: false, meeting_active: true });
    assert.equal(await p.visible('#setup-banner'), false, 'a meeting hides the model banner');
    await status({ permissions_ok: false });
    assert.equal(await p.visible('#perm-banner'), true);
    await p.page.click('#perm-banner [data-pane="microphone"]');
    await p.page.click('#perm-banner [data-pane="input_monitoring"]');
    await p.page.click('#perm-banner [data-pane="accessibility"]');
    assert.deepEqual((await p.sentOfType('permission')).map(m => m.pane), ['microphone', 'input_monitoring', 'accessibility']);
    await status({});
    assert.equal(await p.visible('#perm-banner'), false);
    assert.equal(await p.visible('#setup-banner'), false);
    await p.close();
});

test('status: a stopped sound server and a Wayland session are told apart from missing permissions', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const banners = ['#server-banner', '#session-banner', '#perm-banner'];
    const cases = [
        // status, the banners shown, the pill, the headline
        [{}, [], 'Ready', 'Quillsong is ready'],
        [{ sound_server: false }, ['#server-banner'], 'No sound server', 'The sound server is not running'],
        [{ sound_server: false, permissions_ok: false }, ['#server-banner', '#perm-banner'], 'No sound server', 'Permissions left to grant'],
        [{ wayland: true }, ['#session-banner'], 'Limited on Wayland', 'Quillsong is ready'],
        [{ wayland: true, ready: false }, ['#session-banner'], 'Starting…', 'Getting your speech model'],
        [{ wayland: true, listening: true }, ['#session-banner'], 'Listening', 'Quillsong is ready'],
        // The server is back: everything clears.
        [{}, [], 'Ready', 'Quillsong is ready'],
    ];
    const p = await openMain();
    for (const [status, shown, pill, headline] of cases) {
        await p.host(`window.quillsongStatus(${js(statusObject(status))})`);
        const visible = [];
        for (const banner of banners) if (await p.visible(banner)) visible.push(banner);
        assert.deepEqual(visible, shown, JSON.stringify(status));
        assert.equal(await p.text('#pill-status'), pill, JSON.stringify(status));
        assert.equal(await p.text('#home-title'), headline, JSON.stringify(status));
    }
    assert.match(await p.text('#server-banner'), /sound server \(PulseAudio or PipeWire\)/);
    assert.match(await p.text('#session-banner'), /^This is a Wayland session/);
    await p.close();
});

test('status: the headline follows permissions, then the model, then time saved', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const cases = [
        [{ permissions_ok: false, ready: false, totals: { chars: 90000, dictations: 1, words: 1 } }, 'Permissions left to grant'],
        [{ ready: false, totals: { chars: 90000, dictations: 1, words: 1 } }, 'Getting your speech model'],
        [{ ready: false, meeting_active: true, totals: { chars: 90000, dictations: 1, words: 1 } }, 'About 7h 30m of typing at 200 characters per minute'],
        [{ totals: { chars: 99, dictations: 1, words: 20 } }, 'Quillsong is ready'],
        [{ totals: { chars: 100, dictations: 1, words: 20 } }, 'About 1m of typing at 200 characters per minute'],
        [{ totals: { chars: 11900, dictations: 1, words: 20 } }, 'About 1h of typing at 200 characters per minute'],
    ];
    const p = await openMain();
    for (const [status, headline] of cases) {
        await p.host(`window.quillsongStatus(${js(statusObject(status))})`);
        assert.equal((await p.text('#home-title')).replace(/\s+/g, ' '), headline);
    }
    await p.close();
});

test('Home shows the first and last of many talk bindings and the model name', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain({ init: { talk: ['key:F13', 'key:F14', 'key:F15', 'mouse_x2'], talk_mode: 'toggle' },
        status: { model: 'SenseVoice · 229 MB · ready' } });
    const chips = await p.page.evaluate(() => [...document.querySelectorAll('#home-keys .chip')].map(c => c.textContent));
    assert.deepEqual(chips, ['F13', 'Mouse fwd (X2)', '+2']);
    assert.equal(await p.text('#home-mode'), 'Press to start & stop');
    assert.equal(await p.text('#home-model'), 'SenseVoice');
    assert.equal(await p.text('#pill-model'), 'SenseVoice · 229 MB · ready');
    await p.close();
});

test('a talk key another program holds is marked on Home and in Shortcuts until it is given back', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain({ init: { talk: ['key:F13', 'key:F14'] }, status: { held_triggers: ['key:F13'] } });
    const marks = () => p.page.evaluate(() => ({
        home: [...document.querySelectorAll('#home-keys .chip')].map(c => [c.textContent, c.classList.contains('held')]),
        line: document.getElementById('home-held').hidden ? null : document.getElementById('home-held').textContent,
        talk: [...document.querySelectorAll('.trigger-list[data-list="talk"] .chip')].map(c => c.textContent),
    }));
    const note = 'Another program holds this key, so it does nothing here. Close that program or choose another key.';
    assert.deepEqual(await marks(), {
        home: [['F13held by another program', true], ['F14', false]],
        line: 'F13 — ' + note,
        talk: ['F13held by another program×', 'F14×'],
    });
    await p.screenshot('held-talk-key.png');
    await nav(p, 'triggers');
    await p.screenshot('held-talk-key-shortcuts.png');
    await p.host(`window.quillsongStatus(${js(statusObject({ held_triggers: [] }))})`);
    assert.deepEqual(await marks(), { home: [['F13', false], ['F14', false]], line: null, talk: ['F13×', 'F14×'] });
    await p.close();
});

test('an update offer installs once, and its result restores the button', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const offer = { version: '1.3.0', url: 'https://updates.invalid/q.tar', notes: 'Faster start', sha256: 'a'.repeat(64), size: 5 };
    const p = await openMain({ status: { update: offer } });
    assert.equal(await p.page.getAttribute('#update-btn', 'title'), 'Faster start');
    await p.page.click('#update-btn');
    await p.page.click('#update-btn');
    assert.deepEqual(await p.sentOfType('update'), [{ type: 'update', url: 'https://updates.invalid/q.tar' }]);
    assert.equal(await p.text('#update-btn'), 'Updating…');
    await p.host(`window.quillsongStatus(${js(statusObject({ update: offer, listening: true }))})`);
    assert.equal(await p.text('#update-btn'), 'Updating…', 'a status during the install leaves the label');
    await p.host('window.quillsongUpdateResult(false, "Update could not start: disk full")');
    assert.equal(await p.text('#update-btn'), 'Update 1.3.0 ↓');
    assert.equal(await p.text('#update-note'), 'Update could not start: disk full');
    assert.equal(await toastText(p), 'Update could not start: disk full');
    await p.page.click('#update-btn');
    assert.equal((await p.sentOfType('update')).length, 2);
    await p.host(`window.quillsongStatus(${js(statusObject({ update: null }))})`);
    await p.host('window.quillsongUpdateResult(false, "x")');
    assert.equal(await p.visible('#update-btn'), false);
    await p.close();
});

test('where a broken settings file was kept stays on a banner until the user closes it', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const words = 'Quillsong could not read its settings file, so it started with default settings. The old file was kept at /home/ana/.local/share/Quillsong/quillsong.toml.invalid-1765680000-4242-0/<b>contents</b>.';
    const p = await openMain();
    assert.equal(await p.visible('#aside-banner'), false);
    await p.host(`window.quillsongSettingsSetAside(${js(words)})`);
    assert.equal(await p.text('#aside-text'), words, 'shown as text, never as markup');
    assert.equal(await toastText(p), null, 'no toast that would vanish before the path is read');
    // Long after a toast would have gone, and after another notice, it is still there.
    await p.tick(10000);
    await p.host('window.quillsongRuntimeError("Wait for the local speech model to finish loading.")');
    await p.tick(10000);
    assert.equal(await p.visible('#aside-banner'), true);
    assert.equal(await p.text('#aside-text'), words);
    await p.page.click('#aside-close');
    assert.equal(await p.visible('#aside-banner'), false);
    assert.deepEqual(p.errors, []);
    await p.close();
});

test('Remove asks once, waits 6 seconds, and an update result resets it', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await nav(p, 'behaviour');
    await p.page.click('.tab[data-tab="system"]');
    await p.page.click('#purge-data');
    assert.equal(await p.text('#purge-data'), 'Remove and quit?');
    await p.tick(6000);
    assert.equal(await p.text('#purge-data'), 'Remove…');
    assert.deepEqual(await p.sentOfType('purge_data'), []);
    await p.page.click('#purge-data');
    await p.tick(5999);
    await p.page.click('#purge-data');
    assert.equal(await p.text('#purge-data'), 'Removing…');
    assert.equal((await p.sentOfType('purge_data')).length, 1);
    await p.host('window.quillsongUpdateResult(false, "Wait for the update to finish before removing app data.")');
    assert.equal(await p.text('#purge-data'), 'Remove…');
    assert.equal(await p.text('#update-note'), 'Wait for the update to finish before removing app data.');
    await p.page.click('#reveal-data');
    await p.page.click('#check-update');
    assert.deepEqual((await p.sent()).map(m => m.type).slice(-2), ['reveal_data', 'checkupdate']);
    await p.close();
});
