#!/usr/bin/env bash
# Fetches the speech-recognition library (sherpa-onnx's C API and the ONNX Runtime beside it)
# from npm, pinned by version and integrity, into third_party/sherpa-onnx/. Quiet when present.
set -euo pipefail
cd "$(dirname "$0")/../.."

package=sherpa-onnx-linux-x64
version=2.0.3
integrity=sha512-cORrflhfgu/vD22UAfU4DvwCjKC6cSmVGM2o2fXnM6O9meN8Mpu5enqb/afIi+Nwweo9eS6YmaQcvmT+L6ia2A==
dest=third_party/sherpa-onnx

if [ -f "$dest/.version" ] && [ "$(cat "$dest/.version")" = "$version" ] &&
    [ -f "$dest/libsherpa-onnx-c-api.so" ] && [ -f "$dest/libonnxruntime.so" ]; then
    exit 0
fi

echo "fetching $package@$version"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# npm checks the tarball against the integrity recorded in the lock file before unpacking it.
cat >"$work/package.json" <<JSON
{ "name": "quillsong-deps", "version": "1.0.0", "private": true,
  "dependencies": { "$package": "$version" } }
JSON
cat >"$work/package-lock.json" <<JSON
{ "name": "quillsong-deps", "version": "1.0.0", "lockfileVersion": 3, "requires": true,
  "packages": {
    "": { "name": "quillsong-deps", "version": "1.0.0", "dependencies": { "$package": "$version" } },
    "node_modules/$package": {
      "version": "$version",
      "resolved": "https://registry.npmjs.org/$package/-/$package-$version.tgz",
      "integrity": "$integrity" } } }
JSON
# Trust what the system trusts (Debian's store, with any local authority an administrator added)
# in addition to the certificates Node.js carries.
if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f /etc/ssl/certs/ca-certificates.crt ]; then
    export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi
(cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
src="$work/node_modules/$package"
[ "$(node -p "require('$src/package.json').version")" = "$version" ]
rm -rf "$dest"
mkdir -p "$dest"
# The C API library finds ONNX Runtime through its $ORIGIN run path: keep them side by side.
cp "$(find "$src" -name libsherpa-onnx-c-api.so | head -n 1)" "$dest/"
cp "$(find "$src" -name 'libonnxruntime.so*' | head -n 1)" "$dest/libonnxruntime.so"
echo "$version" >"$dest/.version"
