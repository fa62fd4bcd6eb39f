import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, PAGE_TEST_TIMEOUT_MS } from './harness.mjs';

useBrowser();

const open = (options = {}) => openPage('indicator.html', { frames: 'manual', clock: false, ...options });

// What the capsule shows: its "on" state, the parts that are displayed and the label. A part clipped
// to a pixel, there only for screen readers, is not shown.
async function look(p) {
    return p.page.evaluate(() => {
        const shown = id => {
            const part = document.getElementById(id);
            return getComputedStyle(part).display !== 'none' && part.getBoundingClientRect().width > 1;
        };
        const opacity = getComputedStyle(document.getElementById('capsule')).opacity;
        return {
            on: document.body.classList.contains('on'),
            dot: shown('dot'),
            meter: shown('meter'),
            spinner: shown('spinner'),
            mark: shown('mark'),
            label: shown('label') ? document.getElementById('label').textContent : null,
            meterRunning: document.body.classList.contains('meter-on'),
            opacity,
        };
    });
}

// What a screen reader reads from the capsule's status region.
const spoken = async p => (await p.page.getByRole('status').ariaSnapshot()).replace(/^- status:? ?/, '');

test('each phase shows only its own parts', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await open();
    const cases = [
        ['recording', { on: true, dot: true, meter: true, spinner: false, mark: false, label: null, meterRunning: true }],
        ['transcribing', { on: true, dot: false, meter: false, spinner: true, mark: false, label: 'Transcribing…', meterRunning: false }],
        ['learning', { on: true, dot: false, meter: false, spinner: false, mark: true, label: 'Learning…', meterRunning: false }],
        ['idle', { on: false, dot: false, meter: false, spinner: false, mark: false, label: null, meterRunning: false }],
        ['anything else', { on: false, dot: false, meter: false, spinner: false, mark: false, label: null, meterRunning: false }],
    ];
    for (const [phase, want] of cases) {
        await p.host(`window.qsPhase && qsPhase(${JSON.stringify(phase)})`);
        const got = await look(p);
        delete got.opacity;
        assert.deepEqual(got, want, phase);
    }
    assert.equal(await p.page.evaluate(() => document.getElementById('mark').textContent), 'A+');
    await p.close();
});

test('labels follow the language preference and the browser language for auto', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const cases = [
        // browser locale, preference, transcribing, learning
        ['en-US', 'auto', 'Transcribing…', 'Learning…'],
        ['fr-CA', 'auto', 'Transcription…', 'Correction…'],
        ['fr-FR', '', 'Transcription…', 'Correction…'],
        ['zh-CN', 'auto', '识别中…', '正在学习…'],
        ['es-ES', 'auto', 'Transcribiendo…', 'Aprendiendo…'],
        ['de-DE', 'auto', 'Transkribiere…', 'Lerne Korrektur…'],
        ['it-IT', 'auto', 'Transcribing…', 'Learning…'],
        ['en-US', 'de', 'Transkribiere…', 'Lerne Korrektur…'],
        ['de-DE', 'en', 'Transcribing…', 'Learning…'],
        ['en-US', 'pt', 'Transcribing…', 'Learning…'],
    ];
    for (const [locale, pref, transcribing, learning] of cases) {
        const p = await open({ locale });
        await p.host(`window.qsLang && qsLang(${JSON.stringify(pref)})`);
        await p.host(`window.qsPhase && qsPhase('transcribing')`);
        assert.equal((await look(p)).label, transcribing, `${locale} ${pref}`);
        await p.host(`window.qsPhase && qsPhase('learning')`);
        assert.equal((await look(p)).label, learning, `${locale} ${pref}`);
        await p.close();
    }
});

const CENTRE_WEIGHT = 1 - (0.5 * 0.5) / 19.2;

// The level the meter shows, read back from the centre bar's scale (three decimals).
async function shownLevel(p) {
    const scales = await barScales(p);
    return (scales[5] - 0.12) / (CENTRE_WEIGHT * 0.88);
}

async function barScales(p) {
    return p.page.evaluate(() =>
        [...document.querySelectorAll('.bar')].map(b => Number(/scaleY\(([^)]+)\)/.exec(b.style.transform)[1])));
}

async function frames(p, times) {
    for (const t of times) await p.page.evaluate(at => window.__qsFrame(at), t);
}

test('the meter rises by elapsed time, not by frame count', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const closedForm = total => 1 - Math.exp(-total / 55);
    const results = [];
    for (const frameMs of [1000 / 120, 1000 / 60]) {
        const p = await open();
        await p.host(`window.qsPhase && qsPhase('recording')`);
        await p.host('window.qsLevel && qsLevel(1.000)');
        const times = [];
        for (let t = 0; t <= 100 + 1e-9; t += frameMs) times.push(1000 + t);
        await frames(p, times);
        // The first frame counts as 16.7 ms, every later one as the time since the one before.
        const expected = closedForm(16.7 + (times.at(-1) - times[0]));
        const shown = await shownLevel(p);
        assert.ok(Math.abs(shown - expected) < 2e-3, `${frameMs} ms frames: ${shown} vs ${expected}`);
        results.push(shown);
        await p.close();
    }
    assert.ok(Math.abs(results[0] - results[1]) < 2e-3, `120 Hz ${results[0]} vs 60 Hz ${results[1]}`);
});

test('a long frame counts as 50 ms, and the meter falls more slowly than it rises', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await open();
    await p.host(`window.qsPhase && qsPhase('recording')`);
    await p.host('window.qsLevel && qsLevel(1)');
    await frames(p, [1000, 1300]);
    const afterPause = await shownLevel(p);
    const capped = 1 - Math.exp(-(16.7 + 50) / 55);
    assert.ok(Math.abs(afterPause - capped) < 2e-3, `${afterPause} vs ${capped}`);

    // Rise to the top (it snaps onto the target once within 0.001), then fall for 20 ms.
    const t0 = 1300;
    const rise = [];
    for (let i = 1; i <= 40; i++) rise.push(t0 + 16 * i);
    await frames(p, rise);
    assert.ok(Math.abs((await shownLevel(p)) - 1) < 1e-3);
    await p.host('window.qsLevel && qsLevel(0)');
    await frames(p, [rise.at(-1) + 20]);
    const fallen = await shownLevel(p);
    assert.ok(Math.abs(fallen - Math.exp(-20 / 100)) < 2e-3, `falling: ${fallen}`);
    // A rise over the same 20 ms would have covered more ground.
    assert.ok(1 - fallen < 1 - Math.exp(-20 / 55));
    await p.close();
});

test('levels are clamped and leaving the recording phase drops the meter to rest', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await open();
    await p.host(`window.qsPhase && qsPhase('recording')`);
    await p.host('window.qsLevel && qsLevel(6.554)');
    const times = [];
    for (let i = 0; i < 60; i++) times.push(1000 + 16 * i);
    await frames(p, times);
    assert.ok(Math.abs((await shownLevel(p)) - 1) < 1e-3, 'a level above 1 shows as 1');
    // Each bar's height at full level follows its weight: highest in the centre, never below 0.25.
    const scales = await barScales(p);
    const weights = [...Array(12).keys()].map(i => Math.max(0.25, 1 - (Math.abs(5.5 - i) ** 2) / 19.2));
    assert.deepEqual(scales, weights.map(w => Number((0.12 + w * 0.88).toFixed(3))));
    await p.host(`window.qsPhase && qsPhase('transcribing')`);
    assert.deepEqual(await barScales(p), Array(12).fill(0.12));
    await p.host(`window.qsPhase && qsPhase('recording')`);
    await p.host('window.qsLevel && qsLevel(-3)');
    await frames(p, [3000, 3016]);
    assert.deepEqual(await barScales(p), Array(12).fill(0.12), 'a negative level shows as silence');
    await p.close();
});

test('bars pulse from the centre out, and only while recording', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await open();
    const delays = await p.page.evaluate(() =>
        [...document.querySelectorAll('.bar i')].map(i => parseFloat(i.style.animationDelay)));
    assert.deepEqual(delays, [0, 0.08, 0.16, 0.24, 0.32, 0.4, -0.48, -0.4, -0.32, -0.24, -0.16, -0.08]);
    const animation = () => p.page.evaluate(() => getComputedStyle(document.querySelector('.bar i')).animationName);
    assert.equal(await animation(), 'none');
    await p.host(`window.qsPhase && qsPhase('recording')`);
    assert.equal(await animation(), 'pulse');
    const keyframes = await p.page.evaluate(() => {
        for (const sheet of document.styleSheets) {
            for (const rule of sheet.cssRules) {
                if (rule.name === 'pulse') return [...rule.cssRules].map(k => [k.keyText, k.style.transform]);
            }
        }
        return null;
    });
    assert.deepEqual(keyframes, [['0%', 'scaleY(1)'], ['20%', 'scaleY(1.2)'], ['40%', 'scaleY(1.5)'],
        ['80%', 'scaleY(1.1)'], ['90%', 'scaleY(1.3)'], ['100%', 'scaleY(1)']]);
    await p.close();
});

test('the mini style hides the dot, the label and the two outer bars on each side', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await open();
    const geometry = () => p.page.evaluate(() => {
        const c = getComputedStyle(document.getElementById('capsule'));
        const bars = [...document.querySelectorAll('.bar')].map(b => getComputedStyle(b).display !== 'none');
        const bar = getComputedStyle(document.querySelector('.bar:nth-child(6)'));
        return { height: c.height, padding: c.padding, radius: c.borderRadius, gap: c.columnGap,
            bars, barWidth: bar.width, barHeight: bar.height,
            spinner: getComputedStyle(document.getElementById('spinner')).width };
    });
    await p.host(`window.qsPhase && qsPhase('recording')`);
    await p.host(`window.qsStyle && qsStyle('mini')`);
    const mini = await geometry();
    assert.deepEqual(mini.bars, [false, false, true, true, true, true, true, true, true, true, false, false]);
    assert.deepEqual([mini.height, mini.padding, mini.radius, mini.gap, mini.barWidth, mini.barHeight, mini.spinner],
        ['22px', '0px 9px', '11px', '0px', '1.5px', '12px', '11px']);
    assert.equal((await look(p)).dot, false);
    // The words leave the mini capsule but not its status region: the phase is still read out,
    // once, without the decorative mark.
    for (const [phase, words] of [['transcribing', 'Transcribing…'], ['learning', 'Learning…']]) {
        for (const style of ['mini', 'classic']) {
            await p.host(`window.qsStyle && qsStyle('${style}')`);
            await p.host(`window.qsPhase && qsPhase('${phase}')`);
            assert.deepEqual([(await look(p)).label, await spoken(p)], [style === 'mini' ? null : words, words], `${style} ${phase}`);
        }
    }
    await p.host(`window.qsPhase && qsPhase('transcribing')`);
    await p.host(`window.qsStyle && qsStyle('classic')`);
    const classic = await geometry();
    assert.deepEqual(classic.bars, Array(12).fill(true));
    assert.deepEqual([classic.height, classic.padding, classic.radius, classic.gap, classic.barWidth, classic.barHeight, classic.spinner],
        ['34px', '0px 15px', '17px', '9px', '2px', '20px', '15px']);
    assert.equal((await look(p)).label, 'Transcribing…');
    await p.close();
});

test('reduced motion stops the bar and spinner animations', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    for (const [reducedMotion, bars, spinner] of [['reduce', 'none', 'none'], ['no-preference', 'pulse', 'spin']]) {
        const p = await open({ reducedMotion });
        await p.host(`window.qsPhase && qsPhase('recording')`);
        const got = await p.page.evaluate(() => [
            getComputedStyle(document.querySelector('.bar i')).animationName,
            getComputedStyle(document.getElementById('spinner')).animationName,
        ]);
        assert.deepEqual(got, [bars, spinner], reducedMotion);
        await p.close();
    }
});

test('screenshots of the capsule in each phase and style', { timeout: PAGE_TEST_TIMEOUT_MS }, async () => {
    const p = await open({ viewport: { width: 260, height: 64 } });
    await p.page.addStyleTag({ content: 'html,body{background:#3a3f4a !important} #capsule{transition:none !important}' });
    await p.host(`window.qsPhase && qsPhase('recording')`);
    await p.host('window.qsLevel && qsLevel(0.7)');
    const times = [];
    for (let i = 0; i < 30; i++) times.push(1000 + 16 * i);
    await frames(p, times);
    await p.screenshot('indicator-classic-recording.png');
    await p.host(`window.qsPhase && qsPhase('transcribing')`);
    await p.screenshot('indicator-classic-transcribing.png');
    await p.host(`window.qsPhase && qsPhase('learning')`);
    await p.screenshot('indicator-classic-learning.png');
    await p.host(`window.qsStyle && qsStyle('mini')`);
    await p.host(`window.qsPhase && qsPhase('recording')`);
    await p.host('window.qsLevel && qsLevel(0.7)');
    await frames(p, times.map(t => t + 1000));
    await p.screenshot('indicator-mini-recording.png');
    await p.host(`window.qsPhase && qsPhase('transcribing')`);
    await p.screenshot('indicator-mini-transcribing.png');
    assert.deepEqual(p.errors, []);
    await p.close();
});
