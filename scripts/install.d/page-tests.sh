#!/usr/bin/env bash
# Installs the packages of the page tests (the browser-test driver playwright-core and the
# accessibility checker axe-core, each pinned by app/web/tests' lock file) from npm. No browser is
# downloaded: the tests drive Debian's chromium. Quiet when every pinned version is present.
set -euo pipefail
cd "$(dirname "$0")/../../app/web/tests"

# The pinned packages whose installed version differs from the lock file's, or that are missing.
missing=$(node -e '
const { existsSync, readFileSync } = require("fs");
const { packages } = require("./package-lock.json");
for (const [path, pinned] of Object.entries(packages)) {
    if (path === "") continue;
    const file = path + "/package.json";
    const have = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")).version : "";
    if (have !== pinned.version) console.log(path.replace(/^.*node_modules\//, "") + "@" + pinned.version);
}')
[ -z "$missing" ] && exit 0

echo "installing for the page tests:" $missing
# Trust what the system trusts (Debian's store, with any local authority an administrator added)
# in addition to the certificates Node.js carries.
if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f /etc/ssl/certs/ca-certificates.crt ]; then
    export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
