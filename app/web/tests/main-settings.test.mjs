import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, js, PAGE_TEST_TIMEOUT_MS } from './harness.mjs';
import { openMain, statusObject, toastText, nav } from './main-fixture.mjs';

useBrowser();

const saves = p => p.sentOfType('save');
const configResult = (p, id, ok, bound, msg, config) =>
    p.host(`window.quillsongConfigResult(${js(id)}, ${js(ok)}, ${js(bound)}, ${js(msg)}, ${js(config)})`);

async function openSettings(options = {}) {
    const p = await openMain(options);
    await nav(p, 'behaviour');
    return p;
}

test('two changes within 250 ms produce one save of the settings only', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openSettings();
    await p.page.click('#overlay-style [data-style="mini"]');
    await p.tick(100);
    await p.page.click('#cue-sounds');
    await p.tick(249);
    assert.deepEqual(await saves(p), []);
    await p.tick(1);
    const sent = await saves(p);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].request_id, 1);
    assert.equal(sent[0].config.overlay_style, 'mini');
    assert.equal(sent[0].config.cue_sounds, false);
    // What describes the machine stays on the page.
    for (const member of ['devices', 'dict', 'limits', 'hardware', 'system', 'version', 'catalogue']) {
        assert.ok(!(member in sent[0].config), member);
    }
    // Nothing changed since: no further save.
    await p.tick(1000);
    assert.equal((await saves(p)).length, 1);
    await p.close();
});

test('a refused launch-at-login turns its switch back while a newer sound change stays', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openSettings();
    await p.page.click('#autostart');
    await p.tick(250);
    const [first] = await saves(p);
    assert.equal(first.config.autostart, true);
    await p.page.click('#cue-sounds');
    await configResult(p, first.request_id, false, false, 'Launch at login could not be turned on.', { ...first.config, autostart: false });
    assert.equal(await p.page.isChecked('#autostart'), false);
    assert.equal(await p.page.isChecked('#cue-sounds'), false, 'the later change survives the rollback');
    assert.equal(await toastText(p), 'Launch at login could not be turned on.');
    await p.tick(250);
    const second = (await saves(p))[1];
    assert.equal(second.request_id, 2);
    assert.equal(second.config.cue_sounds, false);
    assert.equal(second.config.autostart, false);
    await p.close();
});

test('an accepted answer that arrives after a newer change does not overwrite it', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openSettings();
    await p.page.click('#overlay-style [data-style="mini"]');
    await p.tick(250);
    await p.page.click('#overlay-style [data-style="off"]');
    const [first] = await saves(p);
    await configResult(p, first.request_id, true, false, 'Saved', first.config);
    const checked = () => p.page.getAttribute('#overlay-style [aria-checked="true"]', 'data-style');
    assert.equal(await checked(), 'off');
    await p.tick(250);
    const sent = await saves(p);
    assert.equal(sent.length, 2);
    assert.equal(sent[1].config.overlay_style, 'off');
    // The host's own value of a member the user left alone is taken over.
    await configResult(p, sent[1].request_id, true, false, 'Saved', { ...sent[1].config, min_record_ms: 300 });
    assert.equal(await p.page.inputValue('#min-record'), '300');
    assert.equal(await p.page.evaluate(() => document.getElementById('saved-tip').classList.contains('on')), true);
    await p.tick(1400);
    assert.equal(await p.page.evaluate(() => document.getElementById('saved-tip').classList.contains('on')), false);
    await p.close();
});

test('a generation-bound answer forgets the older unanswered requests', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openSettings();
    await p.page.click('#overlay-style [data-style="mini"]');
    await p.tick(250);
    await p.page.click('#overlay-style [data-style="off"]');
    await p.tick(250);
    const [first, second] = await saves(p);
    await configResult(p, second.request_id, true, true, 'Saved', second.config);
    // The older answer no longer belongs to anything: not even its refusal is shown.
    await configResult(p, first.request_id, false, false, 'old refusal', { ...first.config, overlay_style: 'classic' });
    assert.equal(await toastText(p), null);
    assert.equal(await p.page.getAttribute('#overlay-style [aria-checked="true"]', 'data-style'), 'off');
    await p.close();
});

test('a change that could not be sent is sent when asked again', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openSettings();
    // The bridge goes away for one message.
    await p.page.evaluate(() => {
        window.__qsBridge = window.ipc;
        window.ipc = undefined;
    });
    await p.page.click('#overlay-style [data-style="mini"]');
    await p.tick(250);
    await p.page.evaluate(() => {
        window.ipc = window.__qsBridge;
    });
    await p.page.click('#overlay-style [data-style="mini"]');
    await p.tick(250);
    const sent = await saves(p);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].config.overlay_style, 'mini');
    await p.close();
});

test('each settings control changes its own member', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const cases = [
        // what the user does, member, value saved, toast
        [p => p.page.selectOption('#input-device', 'alsa_input.usb-mic'), 'input_device', 'alsa_input.usb-mic'],
        [p => p.page.click('#overlay-style [data-style="off"]'), 'overlay_style', 'off'],
        [p => p.page.click('#cue-sounds'), 'cue_sounds', false],
        [p => p.page.click('#autostart'), 'autostart', true],
        [p => p.page.click('#reminders'), 'smart_meeting_reminders', false],
        [p => p.page.selectOption('#ui-lang', 'de'), 'ui_lang', 'de', 'Display language saved — reopen this window to apply it.'],
        [async p => { await p.page.click('.tab[data-tab="dictation"]'); await p.page.click('#paste-insert'); },
            'paste_insert', true, 'Compatibility paste is on. Keep it off unless a specific app rejects direct insertion.'],
        [async p => { await p.page.click('.tab[data-tab="dictation"]'); await p.page.selectOption('#correction-window', '15000'); },
            'correction_window_ms', 15000],
        [async p => { await p.page.click('.tab[data-tab="dictation"]'); await p.page.selectOption('#correction-window', '0'); },
            'correction_window_ms', 0],
        [async p => { await p.page.click('.tab[data-tab="dictation"]'); await p.page.fill('#min-record', '450'); await p.page.press('#min-record', 'Tab'); },
            'min_record_ms', 450],
        [async p => { await p.page.click('.tab[data-tab="dictation"]'); await p.page.fill('#min-record', ''); await p.page.press('#min-record', 'Tab'); },
            'min_record_ms', 250, null, { min_record_ms: 600 }],
        [async p => { await nav(p, 'triggers'); await p.page.click('#talk-mode [data-mode="toggle"]'); }, 'talk_mode', 'toggle'],
    ];
    for (const [act, member, value, toast = null, init = {}] of cases) {
        const p = await openSettings({ init });
        await act(p);
        await p.tick(250);
        const sent = await saves(p);
        assert.equal(sent.length, 1, member);
        assert.deepEqual(sent[0].config[member], value, member);
        if (toast) assert.equal(await toastText(p), toast, member);
        await p.close();
    }
});

test('the number field allows 100 to 2000 in steps of 50', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openSettings();
    const attrs = await p.page.evaluate(() => {
        const f = document.getElementById('min-record');
        return [f.min, f.max, f.step];
    });
    assert.deepEqual(attrs, ['100', '2000', '50']);
    await p.close();
});

test('clearing the ignored meeting apps saves at once', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openSettings({ init: { ignored_meeting_apps: ['zoom', 'teams'] } });
    assert.equal(await p.text('#ignored-count'), '2 ignored');
    await p.page.click('#ignored-clear');
    const sent = await saves(p);
    assert.deepEqual(sent.map(m => m.config.ignored_meeting_apps), [[]]);
    assert.equal(await p.visible('#ignored-row'), false);
    await p.close();
});

test('Close to tray says what closing does on this desktop, and follows a tray that comes and goes', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openSettings();
    const shown = async () => [await p.text('#tray-badge'), await p.visible('#tray-note')];
    assert.deepEqual(await shown(), ['Always on', false]);
    await p.host(`window.quillsongStatus(${js(statusObject({ tray: false }))})`);
    assert.deepEqual(await shown(), ['Minimises instead', true]);
    assert.equal(await p.text('#tray-note'), 'This desktop shows no tray, so closing the window minimises it instead.');
    await p.host(`window.quillsongStatus(${js(statusObject({ tray: true }))})`);
    assert.deepEqual(await shown(), ['Always on', false]);
    await p.close();
});

test('the microphone list keeps an unplugged selection and names unnamed devices', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openSettings({ init: { input_device: 'alsa_input.unplugged' } });
    const options = await p.page.evaluate(() => [...document.querySelectorAll('#input-device option')].map(o => [o.value, o.textContent]));
    assert.deepEqual(options, [
        ['', 'System default'],
        ['alsa_input.usb-mic', 'USB Microphone'],
        ['alsa_input.pci-analog', 'Microphone'],
        ['alsa_input.unplugged', 'Previously selected microphone (unavailable)'],
    ]);
    assert.equal(await p.page.inputValue('#input-device'), 'alsa_input.unplugged');
    await p.close();
    const q = await openSettings({ init: { devices: ['hw:1', 'hw:2'], input_device: 'hw:2' } });
    assert.deepEqual(await q.page.evaluate(() => [...document.querySelectorAll('#input-device option')].map(o => o.textContent)),
        ['System default', 'hw:1', 'hw:2']);
    assert.equal(await q.page.inputValue('#input-device'), 'hw:2');
    await q.close();
});

test('the microphones and the data size measured after the init take their places', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const options = p => p.page.evaluate(() => [...document.querySelectorAll('#input-device option')].map(o => [o.value, o.textContent]));
    const usb = { selector: 'alsa_input.usb', label: 'USB Microphone', legacy_name: 'USB' };
    // The host's selector for a stored device name replaces it while the user has not chosen.
    const p = await openSettings({ init: { devices: [], input_device: 'USB', data_mb: 0 } });
    await p.host(`window.quillsongDevices(${js([usb])}, "alsa_input.usb")`);
    assert.deepEqual(await options(p), [['', 'System default'], ['alsa_input.usb', 'USB Microphone']]);
    assert.equal(await p.page.inputValue('#input-device'), 'alsa_input.usb');
    await p.host('window.quillsongDataSize(42)');
    assert.equal(await p.text('#data-size'), '42 MB');
    await p.host('window.quillsongDataSize("x")');
    assert.equal(await p.text('#data-size'), '42 MB', 'a size that is no count changes nothing');
    await p.tick(1000);
    assert.deepEqual(await saves(p), [], 'what the host measured is not a change to save');
    assert.equal(await p.page.evaluate(() => window.quillsongIdle()), true);
    await p.close();

    // A choice the user made while the list was on its way stays.
    const q = await openSettings({ init: { devices: [], input_device: '' } });
    await q.page.evaluate(() => {
        const select = document.getElementById('input-device');
        select.append(new Option('x', 'alsa_input.pci'));
        select.value = 'alsa_input.pci';
        select.dispatchEvent(new Event('change'));
    });
    await q.host(`window.quillsongDevices(${js([usb, { selector: 'alsa_input.pci', label: 'Analog', legacy_name: 'PCI' }])}, "")`);
    assert.equal(await q.page.inputValue('#input-device'), 'alsa_input.pci');
    await q.tick(250);
    assert.equal((await saves(q)).at(-1).config.input_device, 'alsa_input.pci');
    await q.close();

    // A list that comes while a save is on its way leaves the stored choice to that save's
    // answer: the page ends with nothing unsaved and no second save of the device.
    const r = await openSettings({ init: { devices: [], input_device: 'USB' } });
    await r.page.click('#overlay-style [data-style="mini"]');
    await r.tick(250);
    const [sent] = await saves(r);
    assert.equal(sent.config.input_device, 'USB');
    await r.host(`window.quillsongDevices(${js([usb])}, "alsa_input.usb")`);
    await configResult(r, sent.request_id, true, false, 'Saved', sent.config);
    await r.tick(1000);
    assert.equal((await saves(r)).length, 1, 'nothing more to save');
    assert.equal(await r.page.evaluate(() => window.quillsongIdle()), true);
    await r.close();
});

test('a settings result shows the saved tip or the message', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openSettings();
    await p.host('window.quillsongSettingsResult(false, "Could not save language: the settings queue is busy or unavailable")');
    assert.equal(await toastText(p), 'Could not save language: the settings queue is busy or unavailable');
    await p.tick(2800);
    assert.equal(await toastText(p), null, 'toasts go after 2.8 s');
    await p.host('window.quillsongSettingsResult(true, "")');
    assert.equal(await p.page.evaluate(() => document.getElementById('saved-tip').classList.contains('on')), true);
    await p.close();
});

test('a change too large for the bridge is not sent and is explained', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openSettings({ init: { limits: { ipc_utf8_bytes: 200 } } });
    await p.page.click('#autostart');
    await p.tick(250);
    assert.deepEqual(await saves(p), []);
    assert.equal(await toastText(p), 'That settings change is too large. Shorten it and try again.');
    await p.close();
});

test('the page is not idle while a settings change waits to be sent or answered', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openSettings();
    const idle = () => p.page.evaluate(() => window.quillsongIdle());
    assert.equal(await idle(), true);
    await p.page.click('#cue-sounds');
    assert.equal(await idle(), false);
    await p.tick(250);
    const [sent] = await saves(p);
    assert.equal(await idle(), false);
    await configResult(p, sent.request_id, true, false, 'Saved', sent.config);
    assert.equal(await idle(), true);
    await p.close();
});
