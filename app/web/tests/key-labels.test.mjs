// The page's labels for keys are keyed by the names of the host's key-name table, so a label
// never waits for a name the host does not use. Both are read as sources: the table is C++.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

function tableNames() {
    const source = readFileSync(join(root, 'core', 'key_names.h'), 'utf8');
    const names = [...source.matchAll(/(?:\brow\(|\bunmapped\(|KeyName\{)"(\w+)"/g)].map(m => m[1]);
    return new Set(names);
}

function labelledNames() {
    const source = readFileSync(join(root, 'app', 'web', 'main', 'labels.js'), 'utf8');
    const body = source.match(/const KEY_NAMES = \{([^}]*)\};/);
    assert.ok(body, 'labels.js has no KEY_NAMES table');
    return [...body[1].matchAll(/(\w+):\s*'/g)].map(m => m[1]);
}

test('every key label is keyed by a name of the key-name table', () => {
    const names = tableNames();
    // Spot checks that the table was read whole, from its first row to its last.
    for (const name of ['CapsLock', 'F24', 'ScrollLock', 'Insert', 'NumpadEnter']) assert.ok(names.has(name), name);
    assert.equal(names.size, 69);
    const labelled = labelledNames();
    assert.ok(labelled.length > 0);
    // Fn has a label but no name in the table: no settings alias, key-map row or capture answer
    // ever produces it.
    const unknown = labelled.filter(name => !names.has(name));
    assert.deepEqual(unknown, ['Fn']);
});
