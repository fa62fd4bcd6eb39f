import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, js, PAGE_TEST_TIMEOUT_MS } from './harness.mjs';
import { openMain, toastText, nav, REVISION, REVISION_2 } from './main-fixture.mjs';

useBrowser();

const dictSaves = p => p.sentOfType('save_dict');
const rulesShown = p => p.page.evaluate(() =>
    [...document.querySelectorAll('#dict-list li')].map(li => [...li.querySelectorAll('span')].filter(s => !s.classList.contains('arrow')).map(s => s.textContent)));

async function openDictionary(options = {}) {
    const p = await openMain(options);
    await nav(p, 'dictionary');
    return p;
}

async function addRule(p, heard, written) {
    await p.page.fill('#dict-heard', heard);
    await p.page.fill('#dict-written', written);
    await p.page.press('#dict-written', 'Enter');
}

const answer = (p, object) => p.host(`window.quillsongDictionaryResult(${js(object)})`);

test('adding a rule whose heard side exists ignoring case replaces it', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openDictionary();
    assert.equal(await p.text('#dict-count'), '2 rules');
    await addRule(p, 'Colour', 'colour (British)');
    const [sent] = await dictSaves(p);
    assert.deepEqual(sent, { type: 'save_dict', request_id: 1, revision: REVISION, rules: [['Colour', 'colour (British)'], ['teh', 'the']] });
    assert.deepEqual(await rulesShown(p), [['Colour', 'colour (British)'], ['teh', 'the']]);
    // The inputs empty themselves and the first one has the focus for the next rule.
    assert.deepEqual([await p.page.inputValue('#dict-heard'), await p.page.inputValue('#dict-written')], ['', '']);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'dict-heard');
    await p.close();
});

test('an empty side gets the focus instead of a save', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openDictionary();
    await addRule(p, 'word', '  ');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'dict-written');
    await addRule(p, '', 'x');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'dict-heard');
    assert.deepEqual(await dictSaves(p), []);
    await p.close();
});

test('edits during a save in flight send exactly one more save after the answer', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openDictionary();
    await addRule(p, 'one', '1');
    await addRule(p, 'two', '2');
    await addRule(p, 'three', '3');
    assert.equal((await dictSaves(p)).length, 1);
    await answer(p, { conflict: false, msg: 'Saved', ok: true, request_id: 1, revision: REVISION_2,
        rules: [['colour', 'color'], ['teh', 'the'], ['one', '1']] });
    const sent = await dictSaves(p);
    assert.equal(sent.length, 2);
    assert.equal(sent[1].request_id, 2);
    assert.equal(sent[1].revision, REVISION_2);
    assert.deepEqual(sent[1].rules.map(r => r[0]), ['colour', 'teh', 'one', 'two', 'three']);
    // The list the user edited is kept, not the answer's older one.
    assert.equal(await p.text('#dict-count'), '5 rules');
    await p.close();
});

// A save whose answer never comes is given up at its deadline, with a word to the user: the edits
// queued behind it go out at once, and a late answer still brings the revision it wrote.
test('a save the host never answers is given up after 15 seconds and later edits are saved', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openDictionary();
    await addRule(p, 'one', '1');
    await addRule(p, 'two', '2');
    assert.equal((await dictSaves(p)).length, 1);
    await p.tick(14999);
    assert.equal((await dictSaves(p)).length, 1);
    assert.equal(await toastText(p), null);
    await p.tick(1);
    assert.equal(await toastText(p), 'Quillsong did not confirm that the dictionary was saved. ' +
        'Your list is kept here and saved again at your next change.');
    let sent = await dictSaves(p);
    assert.equal(sent.length, 2);
    assert.equal(sent[1].request_id, 2);
    assert.deepEqual(sent[1].rules.map(r => r[0]), ['colour', 'teh', 'one', 'two']);
    // The second is given up as well; its late answer is still taken for its revision.
    await p.tick(15000);
    await answer(p, { conflict: false, msg: 'Saved', ok: true, request_id: 2, revision: REVISION_2, rules: [] });
    assert.equal(await p.text('#dict-count'), '4 rules');
    await addRule(p, 'three', '3');
    sent = await dictSaves(p);
    assert.equal(sent.length, 3);
    assert.equal(sent[2].revision, REVISION_2);
    assert.deepEqual(p.errors, []);
    await p.close();
});

// After a save was given up the list here holds edits the host has not confirmed. When another
// page (the review popup, the teach capsule) saves meanwhile, the host's next word is the file it
// wrote: its answer to the review, or a conflict carrying the review's rules to the main page's
// next save, sent with the revision the page still had. Either way the kept edits and the new
// ones are made again on that file and saved, as the toast promised.
test('edits kept after a given-up save are saved on top of another page\'s save', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const REVISION_3 = '0'.repeat(63) + '3';
    const reviewed = [['colour', 'color'], ['teh', 'the'], ['reviewed', 'r']];
    const cases = [
        { name: 'the review\'s answer first', reviewAnswerFirst: true },
        { name: 'only the conflict', reviewAnswerFirst: false },
    ];
    for (const { name, reviewAnswerFirst } of cases) {
        const p = await openDictionary();
        await addRule(p, 'one', '1');
        await p.tick(15000);
        if (reviewAnswerFirst) {
            await p.host(`window.quillsongCorrectionResult(${js({ changes: [], msg: 'Saved', ok: true, revision: REVISION_2, rules: reviewed })})`);
            await addRule(p, 'two', '2');
        } else {
            await addRule(p, 'two', '2');
            await p.page.click('#dict-list li:nth-child(2) button');
        }
        let sent = await dictSaves(p);
        assert.equal(sent.length, 2, name);
        assert.equal(sent[1].revision, reviewAnswerFirst ? REVISION_2 : REVISION, name);
        if (reviewAnswerFirst) {
            await answer(p, { conflict: false, msg: 'Saved', ok: true, request_id: 2, revision: REVISION_3, rules: sent[1].rules });
        } else {
            await answer(p, { conflict: true, msg: 'Dictionary changed outside this window. Your list was reloaded; make your change again.',
                ok: false, request_id: 2, revision: REVISION_2, rules: reviewed });
        }
        sent = await dictSaves(p);
        assert.equal(sent.length, 3, name);
        const last = sent[2];
        assert.equal(last.revision, reviewAnswerFirst ? REVISION_3 : REVISION_2, name);
        // The rule removed here stays removed; the review's rule and both edits are in.
        const expected = reviewAnswerFirst
            ? [...reviewed, ['one', '1'], ['two', '2']]
            : [['colour', 'color'], ['reviewed', 'r'], ['one', '1'], ['two', '2']];
        assert.deepEqual(last.rules, expected, name);
        assert.deepEqual(await rulesShown(p), expected, name);
        // Once a save of the list is confirmed, other pages' lists are taken again.
        await answer(p, { conflict: false, msg: 'Saved', ok: true, request_id: 3, revision: REVISION, rules: last.rules });
        await p.host(`window.quillsongCorrectionResult(${js({ changes: [], msg: 'Saved', ok: true, revision: REVISION_2,
            rules: [['reviewed', 'r']] })})`);
        assert.deepEqual(await rulesShown(p), [['reviewed', 'r']], name);
        assert.equal((await dictSaves(p)).length, 3, name);
        assert.deepEqual(p.errors, [], name);
        await p.close();
    }
});

// A given-up save that was only slow is written after all: the save queued behind it went out
// with the old revision and conflicts with what it wrote. That conflict is no change from outside
// the window: the page adopts the revision and sends its current list again, whether the late
// answer of the slow save came first or was lost.
test('a conflict with the list a given-up save sent resends the list with the new revision', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const written = [['colour', 'color'], ['teh', 'the'], ['one', '1']];
    for (const lateAnswer of [false, true]) {
        const p = await openDictionary();
        await addRule(p, 'one', '1');
        await p.tick(15000);
        await addRule(p, 'two', '2');
        let sent = await dictSaves(p);
        assert.equal(sent.length, 2);
        assert.equal(sent[1].revision, REVISION);
        if (lateAnswer)
            await answer(p, { conflict: false, msg: 'Saved', ok: true, request_id: 1, revision: REVISION_2, rules: written });
        await answer(p, { conflict: true, msg: 'Dictionary changed outside this window. Your list was reloaded; make your change again.',
            ok: false, request_id: 2, revision: REVISION_2, rules: written });
        sent = await dictSaves(p);
        assert.equal(sent.length, 3, `late answer ${lateAnswer}`);
        assert.equal(sent[2].revision, REVISION_2);
        assert.deepEqual(sent[2].rules, [...written, ['two', '2']]);
        assert.deepEqual(await rulesShown(p), [...written, ['two', '2']]);
        assert.notEqual(await toastText(p), 'Dictionary changed outside this window. Your list was reloaded; make your change again.');
        assert.deepEqual(p.errors, []);
        await p.close();
    }
});

test('an accepted save adopts the returned rules and revision', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openDictionary();
    await p.page.click('#dict-list li:nth-child(2) button');
    const [sent] = await dictSaves(p);
    assert.deepEqual(sent.rules, [['colour', 'color']]);
    await answer(p, { conflict: false, msg: 'Saved', ok: true, request_id: 1, revision: REVISION_2, rules: [['colour', 'color']] });
    assert.equal(await p.text('#dict-count'), '1 rule');
    await addRule(p, 'x', 'y');
    assert.equal((await dictSaves(p))[1].revision, REVISION_2);
    await p.close();
});

test('a conflict adopts the file on disk and shows why', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openDictionary();
    await addRule(p, 'new', 'rule');
    const msg = 'Dictionary changed outside this window. Your list was reloaded; make your change again.';
    await answer(p, { conflict: true, msg, ok: false, request_id: 1, revision: REVISION_2, rules: [['disk', 'rule']] });
    assert.deepEqual(await rulesShown(p), [['disk', 'rule']]);
    assert.equal(await toastText(p), msg);
    await addRule(p, 'again', 'now');
    assert.equal((await dictSaves(p))[1].revision, REVISION_2);
    await p.close();
});

test('answers that belong to no save only show failures', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openDictionary();
    await answer(p, { conflict: false, msg: 'Saved', ok: true, request_id: 77, revision: REVISION_2, rules: [] });
    assert.equal(await toastText(p), null);
    assert.equal(await p.text('#dict-count'), '2 rules');
    await answer(p, { conflict: false, msg: 'Could not save dictionary: disk full', ok: false, request_id: 78, revision: null, rules: null });
    assert.equal(await toastText(p), 'Could not save dictionary: disk full');
    await p.close();
});

test('an accepted answer without a valid revision and a missing revision block editing', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openDictionary();
    await addRule(p, 'a', 'b');
    await answer(p, { conflict: false, msg: 'Saved', ok: true, request_id: 1, revision: 'ABC', rules: [] });
    assert.equal(await toastText(p), 'Dictionary state is unavailable. Reopen this window before editing.');
    await p.close();
    const q = await openDictionary({ init: { dict: [], dict_revision: null, dict_error: 'Dictionary state is unavailable. Reopen this window before editing.' } });
    await addRule(q, 'a', 'b');
    assert.deepEqual(await dictSaves(q), []);
    assert.equal(await toastText(q), 'Dictionary state is unavailable. Reopen this window before editing.');
    await q.close();
});

test('a dictionary file the host cannot use is explained on the panel and at every edit', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const problem = 'The dictionary file /home/u/.local/share/Quillsong/replacements.txt is not UTF-8 text (the first bad byte is at position 7). Quillsong left it as it is; save it as UTF-8 or move it away, then restart Quillsong.';
    const p = await openDictionary({ init: { dict: [], dict_revision: null, dict_error: problem } });
    assert.equal(await p.visible('#dict-problem'), true);
    assert.equal(await p.text('#dict-problem'), problem);
    await addRule(p, 'a', 'b');
    assert.deepEqual(await dictSaves(p), []);
    assert.equal(await toastText(p), problem, 'the edit says what is wrong, not to reopen the window');
    await p.close();
    // A readable file shows no problem.
    const q = await openDictionary();
    assert.equal(await q.visible('#dict-problem'), false);
    await q.close();
});

test('the dictionary limits are checked in order before anything is sent', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const big = 'é'.repeat(8193); // 16,386 bytes in 8,193 characters
    const cases = [
        ['rule count', { dict: Array.from({ length: 512 }, (_, i) => ['w' + i, 'x']) }, ['extra', 'rule'],
            'The dictionary has too many rules. Remove one before adding another.'],
        ['side length in bytes', {}, [big, 'x'], 'A dictionary phrase is too long. Shorten it and try again.'],
        ['document size', { limits: { dictionary_document_bytes: 40 } }, ['longer phrase', 'longer replacement'],
            'The dictionary is too large. Remove or shorten some rules before saving.'],
    ];
    for (const [name, init, [heard, written], message] of cases) {
        const p = await openDictionary({ init });
        await addRule(p, heard, written);
        assert.deepEqual(await dictSaves(p), [], name);
        assert.equal(await toastText(p), message, name);
        await p.close();
    }
    // Exactly at the document limit is still allowed: "colour" rule (6+4+5+1) + "teh" rule (3+4+3+1) = 27.
    const p = await openDictionary({ init: { limits: { dictionary_document_bytes: 27 + 1 + 4 + 1 + 1 } } });
    await addRule(p, 'a', 'b');
    assert.equal((await dictSaves(p)).length, 1);
    await p.close();
});

test('window.saveDict asks for a save', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openDictionary();
    await p.host('window.saveDict()');
    assert.deepEqual((await dictSaves(p)).map(m => m.rules), [[['colour', 'color'], ['teh', 'the']]]);
    await p.close();
});

test('a rule is shown as text, never as markup', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openDictionary({ init: { dict: [['<img src=x onerror="window.__pwned=1">', '<b>bold</b>']] } });
    assert.deepEqual(await rulesShown(p), [['<img src=x onerror="window.__pwned=1">', '<b>bold</b>']]);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#dict-list img, #dict-list b').length), 0);
    await p.host(`window.quillsongRuntimeError(${js('<img src=x onerror="window.__pwned=1">')})`);
    assert.equal(await toastText(p), '<img src=x onerror="window.__pwned=1">');
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    await p.host('window.quillsongRuntimeError("")');
    assert.equal(await toastText(p), 'Quillsong could not complete that action.');
    await p.close();
});

// ---- teach capsule and learned corrections

const teachFields = p => p.page.evaluate(() => [document.getElementById('teach-heard').value, document.getElementById('teach-written').value]);

test('the teach capsule opens with the heard text and saves the pair', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await p.host('window.quillsongTeach("quill song", true)');
    assert.deepEqual(await p.sent(), [{ type: 'teach_popup_open' }]);
    assert.equal(await p.visible('#teach'), true);
    assert.equal(await p.text('#teach-label'), 'Teach a word');
    assert.equal(await p.text('#teach-save'), 'Save');
    assert.deepEqual(await teachFields(p), ['quill song', '']);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'teach-written');
    await p.page.keyboard.type('Quillsong');
    await p.page.keyboard.press('Enter');
    const sent = await p.sent();
    assert.deepEqual(sent.map(m => m.type), ['teach_popup_open', 'save_dict', 'teach_popup_close']);
    assert.deepEqual(sent[1].rules.at(-1), ['quill song', 'Quillsong']);
    // The host restores the window and tells the page.
    await p.host('window.quillsongTeachClosed()');
    assert.equal(await p.visible('#teach'), false);
    assert.deepEqual(await teachFields(p), ['', '']);
    await p.host('window.quillsongTeach("", true)');
    assert.equal(await p.visible('#teach'), false, 'empty text is ignored');
    await p.close();
});

test('Escape closes the capsule while it is open and minimises otherwise', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await p.page.keyboard.press('Escape');
    await p.host('window.quillsongTeach("word", false)');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'teach-heard');
    await p.page.keyboard.press('Escape');
    assert.deepEqual((await p.sent()).map(m => m.type), ['minimize', 'teach_popup_open', 'teach_popup_close']);
    await p.close();
});

const learned = (changes, extra = {}) => ({ ok: true, msg: 'Learned “teh” → “the”.', revision: REVISION_2,
    rules: [['colour', 'color'], ['teh', 'the']], changes, ...extra });

test('a learned correction closes by itself after 8 seconds unless pointed at', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await p.host(`window.quillsongCorrectionResult(${js(learned([{ from: 'teh', to: 'the', previous: null }]))})`);
    assert.equal(await p.text('#teach-label'), 'Learned correction');
    assert.equal(await p.text('#teach-save'), 'Keep');
    assert.equal(await toastText(p), 'Learned “teh” → “the”.');
    await p.tick(7999);
    assert.deepEqual(await p.sentOfType('teach_popup_close'), []);
    await p.tick(1);
    assert.equal((await p.sentOfType('teach_popup_close')).length, 1);
    await p.close();

    const q = await openMain();
    await q.host(`window.quillsongCorrectionResult(${js(learned([{ from: 'teh', to: 'the' }, { from: 'wierd', to: 'weird' }]))})`);
    assert.equal(await q.text('#teach-label'), 'Learned correction · 1/2');
    await q.page.hover('#teach-box');
    await q.tick(20000);
    assert.deepEqual(await q.sentOfType('teach_popup_close'), []);
    await q.close();
});

test('Keep rolls the learned change back before applying the edited pair', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await p.host(`window.quillsongCorrectionResult(${js(learned([{ from: 'teh', to: 'the', previous: ['teh', 'ten'] }]))})`);
    await p.page.fill('#teach-written', 'then');
    await p.page.click('#teach-save');
    const [sent] = await p.sentOfType('save_dict');
    assert.deepEqual(sent.rules, [['colour', 'color'], ['teh', 'then']]);
    assert.equal(sent.revision, REVISION_2);
    assert.equal((await p.sentOfType('teach_popup_close')).length, 1);
    await p.close();
});

test('Undo restores every learned change, the last first', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await p.host(`window.quillsongCorrectionResult(${js(learned(
        [{ from: 'teh', to: 'tea', previous: ['teh', 'ten'] }, { from: 'teh', to: 'the', previous: ['teh', 'tea'] }],
    ))})`);
    await p.page.click('#teach-undo');
    assert.deepEqual((await p.sentOfType('save_dict')).map(m => m.rules), [[['colour', 'color'], ['teh', 'ten']]]);
    await p.close();
});

test('Keep and Undo of a correction the dictionary no longer holds save nothing and explain', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    for (const [button, message] of [
        ['#teach-save', 'Dictionary changed outside this window. Reopen it before editing this correction.'],
        ['#teach-undo', 'Dictionary changed outside this window. Reopen it before undoing.'],
    ]) {
        const p = await openMain();
        await p.host(`window.quillsongCorrectionResult(${js(learned([{ from: 'teh', to: 'the', previous: null }], { rules: [['teh', 'thee']] }))})`);
        await p.page.click(button);
        assert.deepEqual(await p.sentOfType('save_dict'), [], button);
        assert.equal(await toastText(p), message, button);
        assert.equal(await p.visible('#teach'), true, button);
        await p.close();
    }
});

test('a correction result while a save is in flight closes the capsule and keeps the page list', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await nav(p, 'dictionary');
    await addRule(p, 'new', 'rule');
    await p.host(`window.quillsongCorrectionResult(${js(learned([{ from: 'teh', to: 'the' }], { msg: '' }))})`);
    assert.equal((await p.sentOfType('teach_popup_close')).length, 1);
    assert.equal(await p.text('#dict-count'), '3 rules');
    assert.equal(await toastText(p), 'Correction added to Dictionary.');
    await p.close();
});

// ---- trigger capture

async function capture(p, which, code) {
    await p.host(`window.quillsongCaptured(${js(which)}, ${js(code)})`);
}

const noteOf = (p, which) => p.page.evaluate(w => {
    const n = document.querySelector(`.trigger-list[data-list="${w}"] .capture-note`);
    return n ? n.textContent : null;
}, which);
const chipsOf = (p, which) => p.page.evaluate(w =>
    [...document.querySelectorAll(`.trigger-list[data-list="${w}"] .chip`)].map(c => c.firstChild.textContent), which);

test('Add arms the capture and sends the page keys to the host', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await nav(p, 'triggers');
    await p.page.click('[data-add="talk"]');
    assert.equal(await noteOf(p, 'talk'), 'Press a key or device button…');
    await p.page.keyboard.down('F12');
    await p.page.keyboard.down('F12'); // auto-repeat
    assert.deepEqual(await p.sent(), [{ type: 'capture', which: 'talk' }, { type: 'capture_key', which: 'talk', code: 'F12' }]);
    await p.close();
});

test('each capture answer gets its acknowledgement and note', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const cases = [
        // answer, note on the list (null: the chips), extra acknowledgement, talk list after
        ['mouse_click', 'A click can\'t be bound — still waiting for a key or device button.', null],
        ['pending:key:F13', 'Release to bind — F13', null],
        ['bound:talk:key:ControlRight', 'Right Ctrl — Already bound here; no need to add it again.', null],
        ['bound:send:mouse_x1', 'That key is already bound to tap-to-send', null],
        ['timeout', 'Nothing was pressed — stopped waiting. Click Add to try again.', null],
        ['chord', 'Press a key or device button…', null],
        ['typing_key', 'Can\'t use letters or digits — try Alt, Ctrl, Shift, Super, an F-key, or an arrow key', null],
        ['unsupported', 'That key can\'t be used — try Alt, Ctrl, Shift, Super, an F-key, or an arrow key', null],
        ['mouse_x1', 'That key is already bound to tap-to-send', 'verdict:refused-clash-send'],
        ['key:ControlRight', 'Right Ctrl — Already bound here; no need to add it again.', 'verdict:refused-duplicate'],
        ['key:F13', null, 'verdict:added-and-saved', ['Right Ctrl', 'F13']],
        ['', null, null, ['Right Ctrl']],
    ];
    for (const [code, note, verdict, chips] of cases) {
        const p = await openMain();
        await nav(p, 'triggers');
        await p.page.click('[data-add="talk"]');
        await capture(p, 'talk', code);
        const acks = (await p.sentOfType('captured_ack')).map(m => m.code);
        assert.deepEqual(acks, verdict ? [code, verdict] : [code], code);
        assert.equal(await noteOf(p, 'talk'), note, code);
        if (chips) assert.deepEqual(await chipsOf(p, 'talk'), chips, code);
        await p.close();
    }
});

test('a new binding is saved, and a costly key explains itself for 6 seconds', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await nav(p, 'triggers');
    await p.page.click('[data-add="send"]');
    await capture(p, 'send', 'key:AltRight');
    assert.equal(await noteOf(p, 'send'), 'Bound. Special characters and Alt shortcuts still work — use the left Alt.');
    await p.tick(250);
    assert.deepEqual((await p.sentOfType('save')).map(m => m.config.send), [['mouse_x1', 'key:AltRight']]);
    await p.tick(5750);
    assert.equal(await noteOf(p, 'send'), null);
    assert.deepEqual(await chipsOf(p, 'send'), ['Mouse back (X1)', 'Right Alt']);
    await p.close();
});

test('every costly key has its note', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const notes = {
        'key:AltLeft': 'Bound. Special characters and Alt shortcuts move to the right Alt.',
        'key:AltRight': 'Bound. Special characters and Alt shortcuts still work — use the left Alt.',
        'key:ControlLeft': 'Bound. Ctrl-click and Ctrl shortcuts move to the right Ctrl, if your keyboard has one — many laptop keyboards do not.',
        'key:ControlRight': 'Bound. Ctrl-click and Ctrl shortcuts still work — use the left Ctrl.',
        'key:MetaLeft': 'Bound. Every Super shortcut moves to the right Super.',
        'key:MetaRight': 'Bound. Every Super shortcut still works — use the left Super.',
        'key:ShiftLeft': 'Bound. Capitals and Shift-clicks move to the right Shift.',
        'key:ShiftRight': 'Bound. Capitals and Shift-clicks still work — use the left Shift.',
        'key:Tab': 'Bound. Tab stops moving between fields.',
        'key:Space': 'Bound. The space bar stops typing spaces.',
        'key:CapsLock': 'Bound. Caps Lock stops toggling capitals — Shift still works.',
    };
    // The same notes whatever the browser says its platform is.
    for (const platform of ['Linux x86_64', 'MacIntel']) {
        const p = await openMain({ platform, init: { talk: ['mouse_x2'], send: [] } });
        await nav(p, 'triggers');
        for (const [code, note] of Object.entries(notes)) {
            await capture(p, 'teach', code);
            assert.equal(await noteOf(p, 'teach'), note, `${platform} ${code}`);
        }
        await p.close();
    }
});

test('a list at its limit refuses one more binding', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const talk = Array.from({ length: 32 }, (_, i) => 'key:F' + (i + 1));
    const p = await openMain({ init: { talk } });
    await nav(p, 'triggers');
    await capture(p, 'talk', 'key:Pause');
    assert.deepEqual((await p.sentOfType('captured_ack')).map(m => m.code), ['key:Pause', 'verdict:refused-limit']);
    assert.equal(await noteOf(p, 'talk'), 'Too many bindings are already assigned here. Remove one before adding another.');
    await p.tick(2600);
    assert.equal(await noteOf(p, 'talk'), null, 'notes give way to the chips after 2.6 s');
    await p.close();
});

test('a failure while handling a capture answer is acknowledged as a script error', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await capture(p, 'nonsense', 'key:F13');
    const acks = (await p.sentOfType('captured_ack')).map(m => m.code);
    assert.equal(acks[0], 'key:F13');
    assert.match(acks[1], /^JSERROR:/);
    await p.close();
});

test('the last talk binding cannot be removed; others can', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await nav(p, 'triggers');
    await p.page.click('.trigger-list[data-list="talk"] .chip .x');
    assert.equal(await noteOf(p, 'talk'), 'Bind another key first — talk cannot be left unbound');
    await p.page.click('.trigger-list[data-list="send"] .chip .x');
    await p.tick(250);
    assert.deepEqual((await p.sentOfType('save')).map(m => m.config.send), [[]]);
    assert.equal(await p.text('.trigger-list[data-list="send"]'), 'Not bound');
    await p.close();
});

test('the page is idle only while it holds no rule or typed text the host has not taken', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openDictionary();
    const idle = () => p.page.evaluate(() => window.quillsongIdle());
    assert.equal(await idle(), true);
    // Half a rule typed, then taken back.
    await p.page.fill('#dict-heard', 'half');
    assert.equal(await idle(), false);
    await p.page.fill('#dict-heard', '  ');
    assert.equal(await idle(), true);
    // A rule whose save is in flight, then confirmed.
    await addRule(p, 'one', '1');
    assert.equal(await idle(), false);
    await answer(p, { conflict: false, msg: 'Saved', ok: true, request_id: 1, revision: REVISION_2,
        rules: [['colour', 'color'], ['one', '1'], ['teh', 'the']] });
    assert.equal(await idle(), true);
    // A rule whose save failed stays on the page only.
    await addRule(p, 'two', '2');
    await answer(p, { conflict: false, msg: 'Disk full', ok: false, request_id: 2, revision: REVISION_2, rules: [] });
    assert.equal(await idle(), false);
    await p.close();
});

test('rules that follow the init take their place, and an edit made before them is saved on them', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const unread = { dict: [], dict_revision: null, dict_error: null };
    const p = await openDictionary({ init: unread });
    assert.equal(await p.text('#dict-count'), '0 rules');
    await addRule(p, 'teh', 'the');
    assert.deepEqual(await dictSaves(p), [], 'no save before the rules are read');
    assert.equal(await toastText(p), null, 'nothing is wrong yet');
    assert.equal(await p.page.evaluate(() => window.quillsongIdle()), false, 'the edit is not saved yet');
    await p.host(`window.quillsongDict(${js([['colour', 'color']])}, ${js(REVISION)}, null)`);
    const [sent] = await dictSaves(p);
    assert.deepEqual(sent, { type: 'save_dict', request_id: 1, revision: REVISION, rules: [['colour', 'color'], ['teh', 'the']] });
    assert.deepEqual(await rulesShown(p), [['colour', 'color'], ['teh', 'the']]);
    await p.close();

    // Read without an edit waiting, they are the list; a file that cannot be used is explained.
    const q = await openDictionary({ init: unread });
    await q.host(`window.quillsongDict(${js([['colour', 'color']])}, ${js(REVISION)}, null)`);
    assert.deepEqual(await rulesShown(q), [['colour', 'color']]);
    assert.deepEqual(await dictSaves(q), []);
    assert.equal(await q.page.evaluate(() => window.quillsongIdle()), true);
    await q.close();
    const problem = 'The dictionary file is not UTF-8 text.';
    const r = await openDictionary({ init: unread });
    await r.host(`window.quillsongDict([], null, ${js(problem)})`);
    assert.equal(await r.text('#dict-problem'), problem);
    assert.equal(await toastText(r), problem);
    await addRule(r, 'a', 'b');
    assert.deepEqual(await dictSaves(r), []);
    await r.close();

    // A correction saved while the read was on its way brought newer rules: the read, which may
    // have found the file before that save, does not take them back.
    const s = await openDictionary({ init: unread });
    await s.host(`window.quillsongCorrectionResult(${js(learned([{ from: 'teh', to: 'the', previous: null }]))})`);
    await s.host(`window.quillsongDict(${js([['colour', 'color']])}, ${js(REVISION)}, null)`);
    assert.deepEqual(await rulesShown(s), [['colour', 'color'], ['teh', 'the']]);
    await addRule(s, 'one', '1');
    const [next] = await dictSaves(s);
    assert.equal(next.revision, REVISION_2, 'the next save builds on the newer rules');
    await s.close();
});
