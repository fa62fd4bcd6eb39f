#!/usr/bin/env bash
# Installs the browser-test driver of the pages (playwright-core, pinned by app/web/tests'
# lock file) from npm. No browser is downloaded: the tests drive Debian's chromium. Quiet when
# the pinned version is already present.
set -euo pipefail
cd "$(dirname "$0")/../../app/web/tests"

want=$(node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")
have=$(node -p "try { require('./node_modules/playwright-core/package.json').version } catch { '' }")
[ "$have" = "$want" ] && exit 0

echo "installing playwright-core@$want for the page tests"
# Trust what the system trusts (Debian's store, with any local authority an administrator added)
# in addition to the certificates Node.js carries.
if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f /etc/ssl/certs/ca-certificates.crt ]; then
    export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
