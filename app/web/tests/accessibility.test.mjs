// Accessibility of the three pages: an axe-core check of each page in its main states (no serious
// or critical violation), and the keyboard of the settings tabs and of a radio group.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { useBrowser, openPage, js, PAGE_TEST_TIMEOUT_MS } from './harness.mjs';
import { ALL_INSTALLABLE, SAMPLE_MEETINGS, openMain, statusObject, nav } from './main-fixture.mjs';

const axe = createRequire(import.meta.url)('axe-core');

useBrowser();

// The violations of a serious or critical impact on the page as it is now, as "rule: element"
// lines. axe waits on timers, so the page must run on the real clock (clock: false).
async function seriousViolations(p) {
    await p.page.evaluate(axe.source);
    const result = await p.page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
    return result.violations
        .filter(v => v.impact === 'serious' || v.impact === 'critical')
        .flatMap(v => v.nodes.map(n => `${v.id} (${v.impact}): ${n.target.join(' ')}`));
}

const busyStatus = statusObject({
    totals: { chars: 480, dictations: 3, words: 84 },
    history: [[1700000000, 'Please send the draft to Ana before Friday.'], [1700000300, 'Ship it on Friday.']],
});
const main = (setup, shows, options = {}) => ({ page: 'main', setup, shows, options });
const tab = name => async p => { await nav(p, 'behaviour'); await p.page.click(`.tab[data-tab="${name}"]`); };
const twoCorrections = {
    ok: true, revision: 'r1', rules: [['teh', 'the'], ['recieve', 'receive']],
    changes: [{ from: 'teh', to: 'the', previous: null }, { from: 'recieve', to: 'receive', previous: null }],
};

// Each state: the page, what brings it there, an element that is visible only once it is there
// (so a state that failed to open is not checked as the page it started from), and the options
// the page is opened with.
const STATES = {
    'home': main(async () => {}, '#home-words:text-is("84")', { status: busyStatus }),
    'shortcuts': main(p => nav(p, 'triggers'), '[data-list="teach"] .chip:has-text("F8")', { init: { talk: ['key:ControlRight', 'mouse_x2'], teach: ['key:F8'] } }),
    'language and model': main(async p => { await nav(p, 'language'); await p.page.click('#lang-grid [data-lang="zh"]'); },
        '#lang-grid [data-lang="zh"][aria-pressed="true"]', { init: { catalogue: ALL_INSTALLABLE } }),
    'dictionary': main(p => nav(p, 'dictionary'), '#dict-list li'),
    'meetings with a meeting open': main(async p => { await nav(p, 'meetings'); await p.host(`window.quillsongMeetings(${js(SAMPLE_MEETINGS)})`); },
        '#meeting-detail'),
    'history': main(p => nav(p, 'history'), '#history-list li', { status: busyStatus }),
    'settings, general': main(tab('general'), '#tabpage-general #ignored-row', { init: { ignored_meeting_apps: ['zoom'] } }),
    'settings, dictation': main(tab('dictation'), '#tabpage-dictation'),
    'settings, system': main(tab('system'), '#tabpage-system'),
    'first run': main(async () => {}, '#firstrun .dialog', { init: { onboarded: false }, status: { onboarded: false } }),
    'tour': main(p => p.page.click('#tour-start'), '#tour-bubble'),
    'teach a word': main(p => p.host('window.quillsongTeach("word", true)'), '#teach-box'),
    'meeting reminder': main(p => p.host('window.quillsongMeetingReminder({"app_key":"zoom","app_name":"Zoom","suggested_title":"Standup"})'), '#reminder'),
    'review, at rest': { page: 'review.html', setup: async () => {}, shows: '#label:text-is("Learned correction")' },
    'review, a correction shown': {
        page: 'review.html', setup: p => p.host(`window.quillsongCorrectionReview(${js(twoCorrections)})`), shows: '#label:text-is("Learned correction · 1/2")',
    },
    ...Object.fromEntries(Object.entries({ idle: 'body:not(.on) #capsule', recording: '#meter', transcribing: '#spinner', learning: '#mark' })
        .map(([phase, shows]) => ['indicator, ' + phase, { page: 'indicator.html', setup: p => p.host(`window.qsPhase(${js(phase)})`), shows }])),
};
// How long a state may take to show: the page reacts at once, so this is only a deadline.
const SHOW_DEADLINE_MS = 10_000;

// The page in the named state, once that state is shown.
async function openState(name) {
    const { page, setup, shows, options = {} } = STATES[name];
    const p = page === 'main' ? await openMain({ ...options, clock: false }) : await openPage(page, { clock: false });
    await setup(p);
    await p.page.locator(shows).first().waitFor({ state: 'visible', timeout: SHOW_DEADLINE_MS })
        .catch(e => assert.fail(`${name}: ${shows} is not shown (${e.message.split('\n')[0]})`));
    return p;
}

test('no page state has a serious or critical accessibility violation', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const found = [];
    for (const name of Object.keys(STATES)) {
        const p = await openState(name);
        for (const line of await seriousViolations(p)) found.push(`${name}: ${line}`);
        assert.deepEqual(p.errors, [], name);
        await p.close();
    }
    assert.deepEqual(found, []);
});

// The check reaches a control without a name, on a small page and inside the main page's settings.
test('the check finds a control without a name', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const cases = [
        ['review, at rest', () => {
            document.getElementById('close').removeAttribute('aria-label');
            document.getElementById('close').textContent = '';
        }, 'button-name (critical): #close'],
        ['settings, general', () => { document.querySelector('label[for="cue-sounds"]').textContent = ''; }, 'label (critical): #cue-sounds'],
    ];
    for (const [name, strip, want] of cases) {
        const p = await openState(name);
        await p.page.evaluate(strip);
        const found = await seriousViolations(p);
        assert.ok(found.includes(want), `${name}: ${found.join('\n')}`);
        await p.close();
    }
});

// axe asks no name of these, but they are how a screen reader tells the groups and panels apart.
test('the tab list, its panels and the radio groups are named', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    const named = [['tablist', 'Settings'], ['tabpanel', 'General'], ['tabpanel', 'Dictation'], ['tabpanel', 'System'],
        ['radiogroup', 'Recording indicator'], ['radiogroup', 'Talk mode']];
    for (const [role, name] of named) {
        assert.equal(await p.page.getByRole(role, { name, exact: true, includeHidden: true }).count(), 1, `${role} ${name}`);
    }
    await p.close();
});

// The element that has the focus, by id.
const focused = p => p.page.evaluate(() => document.activeElement && document.activeElement.id);

test('the settings tabs: the arrow keys, Home and End choose a tab, Tab leaves for its panel', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain();
    await nav(p, 'behaviour');
    const tablist = p.page.getByRole('tablist', { name: 'Settings' });
    // One stop of the Tab key: from the heading above the tabs, Tab lands on the chosen tab.
    await p.page.focus('#settings-title');
    await p.page.keyboard.press('Tab');
    assert.equal(await focused(p), 'tab-general');
    const steps = [
        ['ArrowRight', 'dictation'], ['ArrowRight', 'system'], ['ArrowRight', 'general'], ['ArrowLeft', 'system'],
        ['Home', 'general'], ['End', 'system'], ['ArrowDown', 'system'], ['ArrowLeft', 'dictation'],
    ];
    for (const [key, want] of steps) {
        await p.page.keyboard.press(key);
        const seen = await p.page.evaluate(() => ({
            selected: [...document.querySelectorAll('[role="tab"][aria-selected="true"]')].map(t => t.dataset.tab),
            stops: [...document.querySelectorAll('[role="tab"]')].filter(t => t.tabIndex === 0).map(t => t.dataset.tab),
            shown: [...document.querySelectorAll('[role="tabpanel"]')].filter(t => !t.hidden).map(t => t.id),
            focus: document.activeElement.dataset.tab,
        }));
        assert.deepEqual(seen, { selected: [want], stops: [want], shown: ['tabpage-' + want], focus: want }, key);
    }
    // The shown panel is named by its tab and belongs to the tab list's tabs.
    assert.equal(await tablist.getByRole('tab', { selected: true }).getAttribute('aria-controls'), 'tabpage-dictation');
    assert.ok(await p.page.getByRole('tabpanel', { name: 'Dictation' }).isVisible());
    await p.page.keyboard.press('Tab');
    assert.equal(await focused(p), 'paste-insert');
    await p.page.keyboard.press('Shift+Tab');
    assert.equal(await focused(p), 'tab-dictation');
    assert.deepEqual(p.errors, []);
    await p.close();
});

test('a radio group is one Tab stop whose arrow keys move the focus and the choice, and save it', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await openMain({ init: { overlay_style: 'classic' } });
    await nav(p, 'behaviour');
    const group = p.page.getByRole('radiogroup', { name: 'Recording indicator' });
    await p.page.focus('#input-device');
    await p.page.keyboard.press('Tab');
    assert.equal(await p.page.evaluate(() => document.activeElement.dataset.style), 'classic');
    const steps = [['ArrowRight', 'mini'], ['ArrowDown', 'off'], ['ArrowDown', 'classic'], ['ArrowUp', 'off'], ['ArrowLeft', 'mini'],
        ['End', 'off'], ['Home', 'classic'], ['ArrowRight', 'mini']];
    for (const [key, want] of steps) {
        await p.page.keyboard.press(key);
        const seen = await group.evaluate(g => ({
            checked: [...g.querySelectorAll('[role="radio"][aria-checked="true"]')].map(r => r.dataset.style),
            stops: [...g.querySelectorAll('[role="radio"]')].filter(r => r.tabIndex === 0).map(r => r.dataset.style),
            focus: document.activeElement.dataset.style,
        }));
        assert.deepEqual(seen, { checked: [want], stops: [want], focus: want }, key);
    }
    await p.tick(300);
    const saves = await p.sentOfType('save');
    assert.equal(saves.at(-1).config.overlay_style, 'mini');
    // From a radio in the middle, Tab leaves the group for the next control and Shift+Tab comes
    // back to the chosen radio.
    await p.page.keyboard.press('Tab');
    assert.equal(await focused(p), 'cue-sounds');
    await p.page.keyboard.press('Shift+Tab');
    assert.equal(await p.page.evaluate(() => document.activeElement.dataset.style), 'mini');
    // The talk mode's group follows the same keys.
    await nav(p, 'triggers');
    await p.page.getByRole('radiogroup', { name: 'Talk mode' }).getByRole('radio', { checked: true }).focus();
    await p.page.keyboard.press('ArrowRight');
    assert.equal(await p.page.getByRole('radio', { name: 'Press to start & stop' }).getAttribute('aria-checked'), 'true');
    assert.equal(await p.page.evaluate(() => document.activeElement.dataset.mode), 'toggle');
    assert.deepEqual(p.errors, []);
    await p.close();
});
