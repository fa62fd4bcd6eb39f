// The host side of the page protocol as a process: the application's real message intake, pump,
// settings-save worker and rules file, driven line by line (quillsong_host_simulator, built with
// the test tree). Each line sent gets back the calls the host made elsewhere ("@event Drag", ...)
// and the scripts it ran in the main page, exactly as the pump writes them.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { buildDir } from './harness.mjs';

export const simulatorPath = join(buildDir, 'app/quillsong_host_simulator');

export class HostSimulator {
    // dataRoot: the folder holding the settings and rules files (created when missing).
    static start(dataRoot, env = {}) {
        if (!existsSync(simulatorPath)) {
            throw new Error(`host simulator ${simulatorPath} is missing: build the test tree first (make build-test)`);
        }
        return new HostSimulator(spawn(simulatorPath, [dataRoot], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } }));
    }

    constructor(child) {
        this.child = child;
        this.stderr = '';
        this.pending = [];
        this.current = [];
        this.exited = null;
        child.stderr.on('data', d => { this.stderr += d; });
        child.on('exit', code => {
            this.exited = code;
            for (const { reject } of this.pending) reject(new Error(`host simulator exited (${code}): ${this.stderr}`));
            this.pending = [];
        });
        createInterface({ input: child.stdout }).on('line', line => {
            if (line !== '@end') {
                this.current.push(line);
                return;
            }
            const lines = this.current;
            this.current = [];
            const waiter = this.pending.shift();
            if (waiter) waiter.resolve(split(lines));
        });
    }

    // Sends one line (a posted text, or a command such as "@pass") and waits for its answer.
    send(line) {
        if (line.includes('\n')) throw new Error('one line at a time');
        return new Promise((resolve, reject) => {
            if (this.exited !== null) {
                reject(new Error(`host simulator exited (${this.exited}): ${this.stderr}`));
                return;
            }
            const timer = setTimeout(() => reject(new Error(`host simulator gave no answer to ${line.slice(0, 80)}`)), 60000);
            this.pending.push({
                resolve: v => { clearTimeout(timer); resolve(v); },
                reject: e => { clearTimeout(timer); reject(e); },
            });
            this.child.stdin.write(line + '\n');
        });
    }

    async stop() {
        if (this.exited !== null) return;
        const done = new Promise(resolve => this.child.on('exit', resolve));
        this.child.stdin.end();
        await done;
    }
}

function split(lines) {
    const calls = lines.filter(l => l.startsWith('@') && !l.startsWith('@error'));
    const errors = lines.filter(l => l.startsWith('@error'));
    const scripts = lines.filter(l => !l.startsWith('@'));
    return { calls, errors, scripts };
}

// Carries everything the page posted to the host and runs the host's answers in the page, until
// the page has nothing more to say. Returns what the host did on the way.
export async function exchange(p, sim, { hold = false } = {}) {
    const seen = { calls: [], scripts: [], errors: [] };
    for (let round = 0; round < 20; round++) {
        const texts = await p.page.evaluate(() => window.__qsSent.splice(0));
        if (texts.length === 0) break;
        for (const text of texts) {
            const answer = await sim.send(text);
            seen.calls.push(...answer.calls);
            seen.errors.push(...answer.errors);
            seen.scripts.push(...answer.scripts);
            if (!hold) for (const script of answer.scripts) await p.host(script);
        }
        if (hold) break;
    }
    return seen;
}

// One host pass without a message, its scripts run in the page.
export async function pass(p, sim, line = '@pass') {
    const answer = await sim.send(line);
    for (const script of answer.scripts) await p.host(script);
    return answer;
}
