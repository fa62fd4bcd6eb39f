// The modules of the main page as modules. The page build joins them into one script where every
// module sees every other module's names, so a missing import would still work there; these
// checks keep the modules correct as modules: each import names an export, and each name a module
// takes from another module is imported.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const moduleDir = join(webDir, 'main');
const modules = [...readdirSync(moduleDir).filter(f => f.endsWith('.js')).map(f => join(moduleDir, f)), join(webDir, 'rules.js')];

// The code of a module with its texts, regular expressions and comments blanked out.
function codeOnly(source) {
    let out = '';
    for (let i = 0; i < source.length;) {
        const c = source[i];
        if (c === '/' && source[i + 1] !== '/' && source[i + 1] !== '*' && /[(,=:[!&|?{};]$/.test(out.trimEnd())) {
            let j = i + 1;
            for (let inClass = false; j < source.length && (inClass || source[j] !== '/'); j += source[j] === '\\' ? 2 : 1) {
                if (source[j] === '[') inClass = true;
                else if (source[j] === ']') inClass = false;
            }
            out += ' ';
            i = j + 1;
        } else if (c === '\'' || c === '"' || c === '`') {
            let j = i + 1;
            while (j < source.length && source[j] !== c) j += source[j] === '\\' ? 2 : 1;
            out += ' ';
            i = j + 1;
        } else if (source.startsWith('//', i)) {
            const end = source.indexOf('\n', i);
            i = end < 0 ? source.length : end;
        } else if (source.startsWith('/*', i)) {
            i = source.indexOf('*/', i) + 2;
        } else {
            out += c;
            i += 1;
        }
    }
    return out;
}

const declared = code => new Set([...code.matchAll(/^(?:export )?(?:async )?(?:function|const|let|class) ([A-Za-z_$][\w$]*)/gm)].map(m => m[1]));
const exported = code => new Set([...code.matchAll(/^export (?:async )?(?:function|const|let|class) ([A-Za-z_$][\w$]*)/gm)].map(m => m[1]));
const imported = source => new Map([...source.matchAll(/^import \{ ([^}]*) \} from '([^']+)';$/gm)]
    .flatMap(m => m[1].split(',').map(name => [name.trim(), m[2]])));
// Names used as variables: not a member after ".", not an object key before ":".
const used = code => new Set([...code.matchAll(/(?<![\w$])(?<![^.]\.)([A-Za-z_$][\w$]*)(?![\w$]*\s*:(?!:))/g)].map(m => m[1]));

test('every import of the page modules names an export of the imported module', () => {
    const exports = new Map(modules.map(f => [f, exported(codeOnly(readFileSync(f, 'utf8')))]));
    for (const file of modules) {
        for (const [name, from] of imported(readFileSync(file, 'utf8'))) {
            const target = resolve(dirname(file), from);
            assert.ok(exports.has(target), `${basename(file)} imports from ${from}, which is not a page module`);
            assert.ok(exports.get(target).has(name), `${basename(file)} imports ${name}, which ${from} does not export`);
        }
    }
});

test('every name a page module takes from another module is imported', () => {
    const owner = new Map();
    for (const file of modules) {
        for (const name of exported(codeOnly(readFileSync(file, 'utf8')))) {
            assert.ok(!owner.has(name), `${name} is exported by ${basename(owner.get(name) ?? '')} and ${basename(file)}`);
            owner.set(name, file);
        }
    }
    for (const file of modules) {
        const source = readFileSync(file, 'utf8');
        const code = codeOnly(source.replace(/^import .*$/gm, ''));
        const own = declared(code);
        const imports = imported(source);
        for (const name of used(code)) {
            if (own.has(name) || !owner.has(name) || owner.get(name) === file) continue;
            assert.ok(imports.has(name), `${basename(file)} uses ${name} of ${basename(owner.get(name))} without importing it`);
        }
    }
});

test('no two page modules declare the same top-level name, which the joined script would share', () => {
    const owner = new Map();
    for (const file of modules) {
        for (const name of declared(codeOnly(readFileSync(file, 'utf8')))) {
            assert.ok(!owner.has(name), `${name} is declared by ${basename(owner.get(name) ?? '')} and ${basename(file)}`);
            owner.set(name, file);
        }
    }
});
