import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, js, PAGE_TEST_TIMEOUT_MS } from './harness.mjs';

useBrowser();

const REVISION = 'a'.repeat(64);

// A review as the host delivers it: the whole dictionary after learning, and what changed.
function review(changes, rules, extra = {}) {
    return { ok: true, msg: '', revision: REVISION, rules, changes, ...extra };
}

const ONE = review([{ from: 'teh', to: 'the', previous: null }], [['colour', 'color'], ['teh', 'the']]);
const REPLACED = review([{ from: 'teh', to: 'the', previous: ['teh', 'ten'] }], [['teh', 'the'], ['x', 'y']]);

async function deliver(p, object) {
    await p.host(`window.quillsongCorrectionReview(${js(object)})`);
}

async function fields(p) {
    return p.page.evaluate(() => [document.getElementById('heard').value, document.getElementById('written').value]);
}

const saves = p => p.sentOfType('save_dict');
// The host's answer to the page's save with this id, as the pump sends it.
const answerSave = (p, id, extra = {}) => p.host(`window.quillsongReviewSaveResult(${js({
    conflict: false, msg: 'Saved', ok: true, request_id: id, revision: 'b'.repeat(64), rules: [], ...extra })})`);
const closes = async p => (await p.sentOfType('correction_popup_close')).length;

test('the page says ready once, fills the fields and names the fields and buttons', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openPage('review.html');
    assert.deepEqual(await p.sent(), [{ type: 'ready' }]);
    await deliver(p, ONE);
    assert.deepEqual(await fields(p), ['teh', 'the']);
    assert.equal(await p.text('#label'), 'Learned correction');
    const names = await p.page.evaluate(() => ({
        heard: document.getElementById('heard').getAttribute('aria-label'),
        written: document.getElementById('written').getAttribute('aria-label'),
        close: document.getElementById('close').getAttribute('aria-label'),
        buttons: [...document.querySelectorAll('button')].map(b => b.textContent),
        arrow: document.getElementById('arrow').textContent,
    }));
    assert.deepEqual(names, { heard: 'What Quillsong heard', written: 'What Quillsong should write', close: 'Close',
        buttons: ['Keep', 'Undo', '×'], arrow: '→' });
    await deliver(p, review([{ from: 'a', to: 'b', previous: null }, { from: 'c', to: 'd', previous: null }],
        [['a', 'b'], ['c', 'd']]));
    assert.equal(await p.text('#label'), 'Learned correction · 1/2');
    await p.close();
});

test('untouched, the popup closes after four seconds without saving', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openPage('review.html');
    await deliver(p, ONE);
    await p.tick(3999);
    assert.equal(await closes(p), 0);
    await p.tick(1);
    assert.equal(await closes(p), 1);
    assert.deepEqual(await saves(p), []);
    await p.close();
});

test('a click into a field stops the auto-close for good; Escape then closes without saving', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openPage('review.html');
    await deliver(p, ONE);
    await p.tick(1000);
    await p.page.click('#written');
    await p.tick(10000);
    assert.equal(await closes(p), 0);
    await p.page.keyboard.press('Escape');
    assert.equal(await closes(p), 1);
    assert.deepEqual(await saves(p), []);
    // The host hides the window and tells the page, which forgets the review.
    await p.host('window.quillsongCorrectionReviewClosed()');
    assert.deepEqual(await fields(p), ['', '']);
    // The next review is not "touched" by a field that kept the focus.
    await deliver(p, ONE);
    await p.page.evaluate(() => window.focus());
    await p.tick(4000);
    assert.equal(await closes(p), 2);
    await p.close();
});

test('Keep with unchanged fields closes without a save', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openPage('review.html');
    await deliver(p, ONE);
    await p.page.click('#keep');
    assert.deepEqual(await saves(p), []);
    assert.equal(await closes(p), 1);
    await p.close();
});

test('an edited pair replaces the learned rule in one save', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const cases = [
        // name, review, typed heard, typed written, rules saved
        ['new rule, written side edited', ONE, 'teh', 'The', [['colour', 'color'], ['teh', 'The']]],
        ['replaced rule comes back, then the edit is added', REPLACED, 'tehh', 'the', [['teh', 'ten'], ['x', 'y'], ['tehh', 'the']]],
        ['edit with another case replaces the restored rule', REPLACED, ' TEH ', ' then ', [['TEH', 'then'], ['x', 'y']]],
        ['edit lands on an existing rule ignoring case', ONE, 'Colour', 'colour', [['Colour', 'colour']]],
    ];
    for (const [name, object, heard, written, rules] of cases) {
        const p = await openPage('review.html');
        await deliver(p, object);
        await p.page.fill('#heard', heard);
        await p.page.fill('#written', written);
        await p.page.press('#written', 'Enter');
        const sent = await saves(p);
        assert.deepEqual(sent, [{ type: 'save_dict', request_id: 8000000000000001, revision: REVISION, rules }], name);
        assert.equal(await closes(p), 0, name);
        await answerSave(p, 8000000000000001);
        assert.equal(await closes(p), 1, name);
        await p.close();
    }
});

test('request ids count up from 8000000000000001 and are written as whole numbers', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openPage('review.html');
    for (let i = 0; i < 2; i++) {
        await deliver(p, ONE);
        await p.page.click('#undo');
    }
    const raw = await p.page.evaluate(() => window.__qsSent.filter(t => t.includes('save_dict')));
    assert.equal(raw.length, 2);
    assert.match(raw[0], /"request_id":8000000000000001,/);
    assert.match(raw[1], /"request_id":8000000000000002,/);
    await p.close();
});

test('Undo restores every change, the last first', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openPage('review.html');
    // Both changes touched "teh": undoing the second first gives back the first's rule, and
    // undoing the first gives back the original.
    await deliver(p, review([
        { from: 'teh', to: 'tea', previous: ['teh', 'ten'] },
        { from: 'teh', to: 'the', previous: ['teh', 'tea'] },
        { from: 'wierd', to: 'weird', previous: null },
    ], [['teh', 'the'], ['wierd', 'weird']]));
    await p.page.click('#undo');
    const sent = await saves(p);
    assert.deepEqual(sent.map(m => m.rules), [[['teh', 'ten']]]);
    await answerSave(p, sent[0].request_id);
    assert.equal(await closes(p), 1);
    await p.close();
});

// Keep and Undo wait for the host: the popup closes when the save is done and says why where it
// is refused or never answered, with Keep and Undo usable again for another try.
test('Keep and Undo keep the popup until the host answers, and show a refusal there', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const CONFLICT = 'Dictionary changed outside this window. Your list was reloaded; make your change again.';
    const cases = [
        // name, action, the host's answer (null: none), label shown, closes
        ['Keep saved', 'keep', { ok: true }, 'Learned correction', 1],
        ['Undo saved', 'undo', { ok: true }, 'Learned correction', 1],
        ['Keep refused', 'keep', { ok: false, conflict: true, msg: CONFLICT, rules: [['teh', 'the']] }, CONFLICT, 0],
        ['Undo refused without a text', 'undo', { ok: false, msg: '', revision: null, rules: null }, 'The change could not be saved.', 0],
        ['no answer', 'keep', null, 'Quillsong did not confirm the change. Check the rule in the Dictionary.', 0],
    ];
    for (const [name, action, answer, label, closed] of cases) {
        const p = await openPage('review.html');
        await deliver(p, ONE);
        if (action === 'keep') await p.page.fill('#written', 'The');
        await p.page.click('#' + action);
        const [sent] = await saves(p);
        assert.equal(await closes(p), 0, name);
        assert.deepEqual(await p.page.evaluate(() => [document.getElementById('keep').disabled,
            document.getElementById('undo').disabled]), [true, true], name);
        // An answer to another request is not this one's.
        await answerSave(p, sent.request_id + 1);
        assert.equal(await closes(p), 0, name);
        if (answer) await answerSave(p, sent.request_id, answer);
        else await p.tick(10000);
        assert.equal(await closes(p), closed, name);
        if (!closed) {
            assert.equal(await p.text('#label'), label, name);
            assert.equal(await p.page.evaluate(() => document.getElementById('label').classList.contains('error')), true, name);
            // Usable again: a second try is a new request.
            await p.page.click('#' + action);
            const again = await saves(p);
            assert.equal(again.length, 2, name);
            assert.equal(again[1].request_id, sent.request_id + 1, name);
            if (answer && answer.conflict) assert.equal(again[1].revision, 'b'.repeat(64), name);
        }
        assert.deepEqual(p.errors, [], name);
        await p.close();
    }
});

// A save that could not be posted is refused at once: the popup says so and can be used again,
// instead of waiting for an answer that cannot come.
test('a save the bridge did not take is refused at once', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const cases = [
        ['no bridge', { bridge: false }, null],
        ['the post throws', {}, () => { window.ipc = { postMessage: () => { throw new Error('gone'); } }; }],
    ];
    for (const [name, options, breakBridge] of cases) {
        for (const action of ['keep', 'undo']) {
            const p = await openPage('review.html', options);
            await deliver(p, ONE);
            if (breakBridge) await p.page.evaluate(breakBridge);
            if (action === 'keep') await p.page.fill('#written', 'The');
            await p.page.click('#' + action);
            assert.equal(await p.text('#label'), 'The change could not be saved.', `${name} ${action}`);
            assert.deepEqual(await p.page.evaluate(() => [document.getElementById('keep').disabled,
                document.getElementById('undo').disabled,
                document.getElementById('label').classList.contains('error')]), [false, false, true], `${name} ${action}`);
            assert.deepEqual(p.errors, [], `${name} ${action}`);
            await p.close();
        }
    }
});

test('when the dictionary changed meanwhile, Keep and Undo save nothing and the popup stays open', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    for (const action of ['keep', 'undo']) {
        const p = await openPage('review.html');
        // The learned rule "teh => the" is no longer in the list the host sent.
        await deliver(p, review([{ from: 'teh', to: 'the', previous: null }], [['teh', 'thee']]));
        if (action === 'keep') await p.page.fill('#written', 'then');
        await p.page.click('#' + action);
        assert.deepEqual(await saves(p), [], action);
        assert.equal(await closes(p), 0, action);
        assert.match(await p.text('#label'), /^Dictionary changed/, action);
        await p.page.click('#close');
        assert.equal(await closes(p), 1, action);
        await p.close();
    }
});

// A text field drops line breaks from its value, so an empty side is the case that can happen.
test('an empty side is refused and its field focused', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const cases = [
        ['heard', '', 'the'],
        ['written', 'teh', '   '],
    ];
    for (const [focused, heard, written] of cases) {
        const p = await openPage('review.html');
        await deliver(p, ONE);
        await p.page.evaluate(([h, w]) => {
            document.getElementById('heard').value = h;
            document.getElementById('written').value = w;
        }, [heard, written]);
        await p.page.click('#keep');
        assert.deepEqual(await saves(p), [], JSON.stringify([heard, written]));
        assert.equal(await closes(p), 0);
        assert.equal(await p.page.evaluate(() => document.activeElement.id), focused);
        await p.close();
    }
});

test('an unusable review closes at once', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const cases = [
        ['nothing', null],
        ['not ok', { ...ONE, ok: false }],
        ['no revision', { ...ONE, revision: null }],
        ['only empty changes', review([{ from: '', to: 'x' }, { from: 'y', to: '' }, { from: null, to: 'z' }], [])],
        ['changes not a list', review('teh', [])],
    ];
    for (const [name, object] of cases) {
        const p = await openPage('review.html');
        await deliver(p, object);
        assert.equal(await closes(p), 1, name);
        assert.deepEqual(await saves(p), [], name);
        await p.close();
    }
});

test('a previous value that is not a pair counts as none; a lost bridge does not stop the page', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openPage('review.html', { bridge: false });
    await deliver(p, review([{ from: 'teh', to: 'the', previous: ['teh'] }], [['teh', 'the']]));
    await p.page.click('#undo');
    assert.deepEqual(p.errors, []);
    await p.close();
    const q = await openPage('review.html');
    await deliver(q, review([{ from: 'teh', to: 'the', previous: ['teh', 'a', 'b'] }], [['teh', 'the'], ['k', 'l', 'm']]));
    await q.page.click('#undo');
    assert.deepEqual((await saves(q)).map(m => m.rules), [[]]);
    await q.close();
});

test('screenshot of the review popup', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openPage('review.html', { viewport: { width: 640, height: 90 } });
    await deliver(p, review([{ from: 'quill song', to: 'Quillsong', previous: null }, { from: 'a', to: 'b' }],
        [['quill song', 'Quillsong'], ['a', 'b']]));
    await p.screenshot('review.png');
    await p.page.click('#written');
    await p.page.fill('#written', 'Quillsong app');
    await p.screenshot('review-editing.png');
    await p.close();
});
