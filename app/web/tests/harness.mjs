// Shared set-up of the page tests: one headless Chromium per test file, pages loaded from data
// URLs exactly as the application embeds them (so their content security policy applies), a
// stand-in for the host bridge that records every posted message, and a fake clock.
import { chromium } from 'playwright-core';
import { readFileSync, existsSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../../..');
export const buildDir = resolve(process.env.QUILLSONG_BUILD_DIR || join(repoRoot, 'build/test'));
export const webDir = resolve(process.env.QUILLSONG_WEB_DIR || join(buildDir, 'app/web'));
export const screenshotDir = join(buildDir, 'test/screenshots');

export function pagePath(name) {
    const path = join(webDir, name);
    if (!existsSync(path)) {
        throw new Error(`built page ${path} is missing: build the test tree first (make build-test)`);
    }
    return path;
}

export function dataUrl(name) {
    return 'data:text/html;charset=utf-8;base64,' + readFileSync(pagePath(name)).toString('base64');
}

// The deadline of one test and of the browser's start and stop. Set here, not by a runner flag,
// because Debian's own Node 18 knows no --test-timeout. Generous: a failing wait ends a test
// long before this, which only stops a test that hangs.
export const PAGE_TEST_TIMEOUT_MS = 600_000;

let browser = null;

// Registers the browser's start and stop with the test file that imports this module.
export function useBrowser() {
    before(async () => {
        browser = await chromium.launch({
            executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
            headless: true,
            args: [
                '--no-sandbox',
                '--disable-gpu',
                '--disable-background-networking',
                '--disable-component-update',
                '--disable-sync',
                '--no-first-run',
            ],
        });
    }, { timeout: PAGE_TEST_TIMEOUT_MS });
    after(async () => {
        if (browser) await browser.close();
    }, { timeout: PAGE_TEST_TIMEOUT_MS });
}

// The host's script bridge as the native side installs it before the page runs.
function bridgeScript(withBridge) {
    window.__qsSent = [];
    window.__qsErrors = [];
    window.addEventListener('error', e => window.__qsErrors.push(String(e.message)));
    if (withBridge) {
        window.ipc = Object.freeze({
            postMessage: s => {
                if (typeof s !== 'string') throw new TypeError('not a string');
                window.__qsSent.push(s);
            },
        });
    }
}

// A manual animation-frame driver: the test decides when frames happen and at which time.
function manualFrames() {
    let queue = [];
    window.requestAnimationFrame = cb => {
        queue.push(cb);
        return queue.length;
    };
    window.__qsFrame = t => {
        const run = queue;
        queue = [];
        for (const cb of run) cb(t);
    };
}

// Opens a page in a fresh context. Options: locale, platform (navigator.platform), reducedMotion,
// bridge (default true), clock (default true: timers only run when the test advances them),
// frames ("manual" for the frame driver above), viewport.
export async function openPage(name, options = {}) {
    const context = await browser.newContext({
        locale: options.locale || 'en-US',
        // Local times on the page (history, meeting dates) then read the same on every machine.
        timezoneId: options.timezoneId || 'UTC',
        viewport: options.viewport || { width: 900, height: 600 },
        reducedMotion: options.reducedMotion || 'no-preference',
    });
    const requests = [];
    context.on('request', r => requests.push(r.url()));
    await context.addInitScript(bridgeScript, options.bridge !== false);
    if (options.platform) {
        await context.addInitScript(platform => {
            Object.defineProperty(Navigator.prototype, 'platform', { get: () => platform });
        }, options.platform);
    }
    if (options.frames === 'manual') await context.addInitScript(manualFrames);
    if (options.clock !== false) {
        await context.clock.install({ time: 0 });
        await context.clock.pauseAt(1000);
    }
    const page = await context.newPage();
    const consoleErrors = [];
    page.on('pageerror', e => consoleErrors.push(String(e)));
    await page.goto(dataUrl(name));
    return new PageUnderTest(context, page, requests, consoleErrors);
}

export class PageUnderTest {
    constructor(context, page, requests, errors) {
        this.context = context;
        this.page = page;
        this.requests = requests;
        this.errors = errors;
    }

    // Every message the page posted so far, parsed.
    async sent() {
        const texts = await this.page.evaluate(() => window.__qsSent.slice());
        return texts.map(t => JSON.parse(t));
    }

    async sentOfType(type) {
        return (await this.sent()).filter(m => m.type === type);
    }

    async clearSent() {
        await this.page.evaluate(() => {
            window.__qsSent.length = 0;
        });
    }

    // Runs a host call exactly as the native side writes it.
    async host(script) {
        await this.page.evaluate(script);
    }

    async tick(ms) {
        await this.context.clock.runFor(ms);
    }

    async text(selector) {
        return (await this.page.locator(selector).first().textContent()).trim();
    }

    async visible(selector) {
        return this.page.locator(selector).first().isVisible();
    }

    async screenshot(file) {
        mkdirSync(screenshotDir, { recursive: true });
        await this.page.screenshot({ path: join(screenshotDir, file) });
    }

    async close() {
        await this.context.close();
    }
}

// JSON text of a value as the host writes arguments: compact, so a script is one formatting step.
export const js = value => JSON.stringify(value);
