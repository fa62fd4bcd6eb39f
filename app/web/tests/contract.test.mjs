// Both sides of the page protocol at once: the main and review pages in Chromium, the host's
// real intake, pump, settings-save worker and rules file in the simulator process. What the page
// posts goes to the host; what the host's pump writes runs in the page, unchanged.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { useBrowser, openPage, PAGE_TEST_TIMEOUT_MS } from './harness.mjs';
import { HostSimulator, exchange, pass } from './host-simulator.mjs';
import { CATALOGUE, toastText, nav } from './main-fixture.mjs';

useBrowser();

let root;
let sim;
beforeEach(() => {
    root = mkdtempSync(join(tmpdir(), 'quillsong-pages-'));
});
afterEach(async () => {
    if (sim) await sim.stop();
    sim = null;
    rmSync(root, { recursive: true, force: true });
}, { timeout: PAGE_TEST_TIMEOUT_MS });

// Starts the host with the given rules file, opens the main page and lets it say "ready".
async function connect(rules = null, options = {}) {
    sim = HostSimulator.start(root);
    if (rules !== null) {
        const answer = await sim.send('@rules-file ' + JSON.stringify(rules));
        assert.deepEqual(answer.errors, []);
    }
    const p = await openPage('main.html', options);
    const seen = await exchange(p, sim);
    assert.ok(seen.calls.includes('@event SettingsReady'), seen.calls.join('\n'));
    assert.ok(seen.scripts.some(s => s.startsWith('window.quillsongInit(')), 'the host sends the init object');
    return p;
}

function filesContaining(dir, needle) {
    const hits = [];
    for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isFile() && readFileSync(path, 'utf8').includes(needle)) hits.push(name);
    }
    return hits;
}

test('the microphones and the data folder\'s size the host measures after the init reach the settings', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    sim = HostSimulator.start(root);
    const usb = { selector: 'alsa_input.usb', label: 'USB Microphone', legacy_name: 'USB' };
    const answer = await sim.send('@set ' + JSON.stringify({ microphones: [usb] }));
    assert.deepEqual(answer.errors, []);
    writeFileSync(join(root, 'recording.wav'), Buffer.alloc(3_000_000));
    const p = await openPage('main.html');
    const seen = await exchange(p, sim);
    assert.ok(seen.scripts.some(s => s.startsWith('window.quillsongDevices(')), seen.scripts.join('\n'));
    assert.equal(await p.text('#data-size'), '3 MB');
    const options = await p.page.evaluate(() => [...document.querySelectorAll('#input-device option')].map(o => [o.value, o.textContent]));
    assert.deepEqual(options, [['', 'System default'], ['alsa_input.usb', 'USB Microphone']]);
    assert.deepEqual(seen.errors, []);
});

test('init and status from the host fill the page, and a settings change is saved to the file', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await connect();
    assert.equal(await p.text('#version-text'), 'v1.2.1');
    assert.equal(await p.text('#pill-status'), 'Ready');
    await nav(p, 'behaviour');
    await p.page.click('#overlay-style [data-style="mini"]');
    await p.tick(250);
    const seen = await exchange(p, sim);
    assert.deepEqual(seen.errors, []);
    const answers = seen.scripts.filter(s => s.startsWith('window.quillsongConfigResult('));
    assert.equal(answers.length, 1);
    assert.match(answers[0], /^window\.quillsongConfigResult\(1, true, /);
    assert.equal(await p.page.evaluate(() => document.getElementById('saved-tip').classList.contains('on')), true);
    assert.equal(await p.page.getAttribute('#overlay-style [aria-checked="true"]', 'data-style'), 'mini');
    assert.ok(filesContaining(root, 'mini').length > 0, 'the settings file holds the new style');
    // Nothing is left to say on either side.
    await p.tick(1000);
    assert.deepEqual(await p.page.evaluate(() => window.__qsSent.slice()), []);
    assert.deepEqual(p.errors, []);
    await p.close();
});

test('an accepted answer that arrives after a newer change leaves the newer value', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await connect();
    await nav(p, 'behaviour');
    await p.page.click('#overlay-style [data-style="mini"]');
    await p.tick(250);
    const late = await exchange(p, sim, { hold: true });
    await p.page.click('#overlay-style [data-style="off"]');
    for (const script of late.scripts) await p.host(script);
    assert.equal(await p.page.getAttribute('#overlay-style [aria-checked="true"]', 'data-style'), 'off');
    await p.tick(250);
    const seen = await exchange(p, sim);
    assert.ok(seen.scripts.some(s => s.startsWith('window.quillsongConfigResult(2, true, ')), seen.scripts.join('\n'));
    assert.equal(await p.page.getAttribute('#overlay-style [aria-checked="true"]', 'data-style'), 'off');
    assert.ok(filesContaining(root, '"off"').length + filesContaining(root, "'off'").length > 0, 'the file ends with the newer style');
    await p.close();
});

test('a key pressed on the page is captured, acknowledged, bound and saved through the host', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await connect();
    await nav(p, 'triggers');
    await p.page.click('[data-add="teach"]');
    await exchange(p, sim);
    await p.page.keyboard.press('F12');
    let seen = await exchange(p, sim);
    assert.ok(seen.scripts.includes('window.quillsongCaptured("teach", "key:F12")'), seen.scripts.join('\n'));
    await p.tick(250);
    seen = await exchange(p, sim);
    const answer = seen.scripts.find(s => s.startsWith('window.quillsongConfigResult('));
    assert.ok(answer, seen.scripts.join('\n'));
    assert.match(answer, /^window\.quillsongConfigResult\(\d+, true, .*"teach":\["key:F12"\]/);
    assert.equal(await p.text('.trigger-list[data-list="teach"] .chip'), 'F12×');
    await p.close();
});

const SOUTH_ANY_PAD = 'trigger:{"gamepad_button":{"button":"south"}}';
const SOUTH_OF_ONE_PAD = 'trigger:{"gamepad_button":{"device":{"serial":"AB12"},"button":"south"}}';

async function captureFromListener(p, which, code) {
    await p.page.click(`[data-add="${which}"]`);
    await exchange(p, sim);
    await pass(p, sim, '@set ' + JSON.stringify({ capture: code }));
}

test('a save the host refuses is rolled back, and a change made meanwhile stays', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await connect();
    await nav(p, 'triggers');
    await captureFromListener(p, 'talk', SOUTH_ANY_PAD);
    await p.tick(250);
    await exchange(p, sim);
    // The same button of one pad for another action: another code on the page, the same control
    // for the host, which refuses the whole save.
    await captureFromListener(p, 'send', SOUTH_OF_ONE_PAD);
    assert.equal(await p.text('.trigger-list[data-list="send"] .chip'), 'Gamepad · South / A · AB12×');
    await p.tick(250);
    const late = await exchange(p, sim, { hold: true });
    await nav(p, 'behaviour');
    await p.page.click('#cue-sounds');
    for (const script of late.scripts) await p.host(script);
    assert.equal(await toastText(p), 'Could not save settings: one physical control cannot be assigned to more than one action');
    await nav(p, 'triggers');
    assert.equal(await p.text('.trigger-list[data-list="send"]'), 'Not bound');
    assert.equal(await p.page.isChecked('#cue-sounds'), false, 'the later change is kept');
    await p.tick(250);
    const seen = await exchange(p, sim);
    const answer = seen.scripts.find(s => s.startsWith('window.quillsongConfigResult('));
    assert.match(answer, /, true, .*"cue_sounds":false/);
    assert.match(answer, /"send":\[\]/);
    await p.close();
});

test('dictionary saves go to the rules file; an edit from elsewhere turns the next save into a conflict', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await connect('colour => color\n');
    await nav(p, 'dictionary');
    assert.equal(await p.text('#dict-count'), '1 rule');
    await p.page.fill('#dict-heard', 'teh');
    await p.page.fill('#dict-written', 'the');
    await p.page.press('#dict-written', 'Enter');
    let seen = await exchange(p, sim);
    assert.ok(seen.scripts.some(s => s.startsWith('window.quillsongDictionaryResult(') && s.includes('"ok":true')), seen.scripts.join('\n'));
    assert.equal(await p.text('#dict-count'), '2 rules');
    assert.deepEqual(filesContaining(root, 'teh => the').length, 1);

    await sim.send('@rules-file ' + JSON.stringify('colour => colour\nfoo => bar\n'));
    await p.page.fill('#dict-heard', 'wierd');
    await p.page.fill('#dict-written', 'weird');
    await p.page.press('#dict-written', 'Enter');
    seen = await exchange(p, sim);
    assert.ok(seen.scripts.some(s => s.includes('"conflict":true')), seen.scripts.join('\n'));
    const rules = await p.page.evaluate(() => [...document.querySelectorAll('#dict-list li')].map(li => li.children[0].textContent + ' => ' + li.children[2].textContent));
    assert.deepEqual(rules, ['colour => colour', 'foo => bar']);
    assert.equal(await toastText(p), 'Dictionary changed outside this window. Your list was reloaded; make your change again.');
    assert.equal(filesContaining(root, 'wierd').length, 0, 'the stale list did not overwrite the file');
    // Made again on the reloaded list, the change is saved.
    await p.page.fill('#dict-heard', 'wierd');
    await p.page.fill('#dict-written', 'weird');
    await p.page.press('#dict-written', 'Enter');
    seen = await exchange(p, sim);
    assert.equal(filesContaining(root, 'wierd => weird').length, 1);
    await p.close();
});

test('a dictionary file that is not UTF-8 is named on the page with what is wrong, and left as it is', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const bytes = Buffer.from('a => b\n\xff => c\n', 'latin1');
    writeFileSync(join(root, 'replacements.txt'), bytes);
    const p = await connect();
    await nav(p, 'dictionary');
    const problem = await p.text('#dict-problem');
    assert.equal(problem, `The dictionary file ${join(root, 'replacements.txt')} is not UTF-8 text (the first bad byte is at position 7). ` +
        'Quillsong left it as it is; save it as UTF-8 or move it away, then restart Quillsong.');
    await p.page.fill('#dict-heard', 'teh');
    await p.page.fill('#dict-written', 'the');
    await p.page.press('#dict-written', 'Enter');
    assert.equal(await toastText(p), problem);
    assert.deepEqual((await exchange(p, sim)).calls, []);
    assert.deepEqual(readFileSync(join(root, 'replacements.txt')), bytes);
    await p.close();
});

test('the sound server, the session and the tray reach the page from the host as they change', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await connect();
    await pass(p, sim, '@set {"sound_server_ok":false,"wayland_session":true,"tray":false}');
    assert.equal(await p.visible('#server-banner'), true);
    assert.equal(await p.visible('#session-banner'), true);
    assert.equal(await p.visible('#perm-banner'), false, 'a stopped server is no missing permission');
    assert.equal(await p.text('#pill-status'), 'No sound server');
    await nav(p, 'behaviour');
    assert.equal(await p.text('#tray-badge'), 'Minimises instead');
    await pass(p, sim, '@set {"sound_server_ok":true,"tray":true}');
    assert.equal(await p.visible('#server-banner'), false, 'the banner clears when the server is back');
    assert.equal(await p.text('#pill-status'), 'Limited on Wayland');
    assert.equal(await p.text('#tray-badge'), 'Always on');
    await p.close();
});

test('Undo on the review page saves through the host, and the main page adopts the result', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await connect('colour => color\nteh => the\n');
    const review = await openPage('review.html');
    const ready = await review.page.evaluate(() => window.__qsSent.splice(0));
    assert.deepEqual(ready, ['{"type":"ready"}']);
    const readyAnswer = await sim.send('@review ' + ready[0]);
    assert.ok(readyAnswer.calls.includes('@event ReviewReady'), readyAnswer.calls.join('\n'));
    // A save from the main page gives the file's current revision, which a learned rule would carry.
    await nav(p, 'dictionary');
    await p.page.fill('#dict-heard', 'x');
    await p.page.fill('#dict-written', 'y');
    await p.page.press('#dict-written', 'Enter');
    const seen = await exchange(p, sim);
    const result = seen.scripts.find(s => s.startsWith('window.quillsongDictionaryResult('));
    const current = JSON.parse(result.slice('window.quillsongDictionaryResult('.length, -1));
    await review.host(`window.quillsongCorrectionReview(${JSON.stringify({ ok: true, msg: '', revision: current.revision,
        rules: current.rules, changes: [{ from: 'teh', to: 'the', previous: null }] })})`);
    await review.page.click('#undo');
    // The popup waits for the answer to its save, which the host gives the review page.
    const posted = await review.page.evaluate(() => window.__qsSent.splice(0));
    assert.deepEqual(posted.map(t => JSON.parse(t).type), ['save_dict']);
    const saved = await sim.send('@review ' + posted[0]);
    const reviewAnswer = saved.calls.find(c => c.startsWith('@review window.quillsongReviewSaveResult('));
    assert.ok(reviewAnswer, saved.calls.join('\n'));
    await review.host(reviewAnswer.slice('@review '.length));
    const closing = await review.page.evaluate(() => window.__qsSent.splice(0));
    assert.deepEqual(closing.map(t => JSON.parse(t).type), ['correction_popup_close']);
    const closed = await sim.send('@review ' + closing[0]);
    assert.ok(closed.calls.includes('@event ReviewClose'), closed.calls.join('\n'));
    const correction = saved.scripts.find(s => s.startsWith('window.quillsongCorrectionResult('));
    assert.ok(correction, saved.scripts.join('\n'));
    await p.host(correction);
    const rules = await p.page.evaluate(() => [...document.querySelectorAll('#dict-list li')].map(li => li.children[0].textContent));
    assert.deepEqual(rules, ['colour', 'x']);
    assert.equal(filesContaining(root, 'teh => the').length, 0);
    await review.close();
    await p.close();
});

test('host calls for updates, errors and teaching reach the page as written', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await connect();
    await pass(p, sim, '@set {"update_check":"newer","update_offer":{"version":"1.3.0","url":"https://updates.invalid/q","notes":"Faster start","sha256":"' + 'a'.repeat(64) + '","size":10}}');
    await nav(p, 'behaviour');
    await p.page.click('.tab[data-tab="system"]');
    assert.equal(await p.text('#update-note'), 'An update is available');
    assert.equal(await p.text('#update-btn'), 'Update 1.3.0 ↓');
    await p.page.click('#update-btn');
    let seen = await exchange(p, sim);
    assert.ok(seen.calls.includes('@update install "1.3.0"'), seen.calls.join('\n'));
    await pass(p, sim, '@set {"runtime_error":"<img src=x onerror=\\"window.__pwned=1\\"> \\u2028 \\\\ </script>"}');
    assert.equal(await toastText(p), '<img src=x onerror="window.__pwned=1"> \u2028 \\ </script>');
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    await pass(p, sim, '@set {"teach":"quill song"}');
    assert.equal(await p.page.inputValue('#teach-heard'), 'quill song');
    seen = await exchange(p, sim);
    assert.ok(seen.calls.includes('@event TeachPopupOpen'), seen.calls.join('\n'));
    await p.page.keyboard.type('Quillsong');
    await p.page.keyboard.press('Enter');
    seen = await exchange(p, sim);
    assert.ok(seen.calls.includes('@event TeachPopupClose'), seen.calls.join('\n'));
    assert.equal(filesContaining(root, 'quill song => Quillsong').length, 1);
    assert.deepEqual(p.errors, []);
    await p.close();
});

test('the host\'s catalogue fills the language panel, and a language chosen there is saved', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    sim = HostSimulator.start(root);
    const p = await openPage('main.html');
    const seen = await exchange(p, sim);
    const script = seen.scripts.find(s => s.startsWith('window.quillsongInit('));
    const init = JSON.parse(script.slice('window.quillsongInit('.length, -1));
    // The page tests' own init object carries the same catalogue.
    assert.deepEqual(init.catalogue, CATALOGUE);
    await nav(p, 'language');
    const languages = await p.page.evaluate(() => [...document.querySelectorAll('#lang-grid .lang-btn')].map(b => [b.dataset.lang, b.textContent]));
    assert.deepEqual(languages, init.catalogue.languages.map(l => [l.code, l.name]));
    await p.page.click('#lang-grid [data-lang="en"]');
    const models = await p.page.evaluate(() => [...document.querySelectorAll('#model-choices .choice')].map(b => [b.dataset.model, b.querySelector('.model-name').textContent]));
    assert.deepEqual(models, [['sensevoice', 'SenseVoice'], ['parakeet-tdt-v3', 'Parakeet TDT v3'], ['qwen3-asr-0.6b', 'Qwen3-ASR 0.6B']]);
    // Only the model this build can install may be chosen.
    const offered = await p.page.evaluate(() => [...document.querySelectorAll('#model-choices .choice')].filter(b => !b.disabled).map(b => b.dataset.model));
    assert.deepEqual(offered, ['parakeet-tdt-v3']);
    await p.page.click('#lang-grid [data-lang="de"]');
    const saved = await exchange(p, sim);
    assert.deepEqual(saved.errors, []);
    assert.ok(saved.scripts.some(s => /^window\.quillsongConfigResult\(\d+, true, /.test(s)), saved.scripts.join('\n'));
    assert.ok(filesContaining(root, '"de"').length > 0, 'the settings file holds the chosen language');
    assert.deepEqual(p.errors, []);
    await p.close();
});
