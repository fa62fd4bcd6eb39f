# Shell functions shared by scripts/make-release and the install target: they lay out the
# Quillsong bundle (bin/, lib/, share/, bundle.json) from a build tree and sign files with an
# Ed25519 key through the openssl command. Sourced, never run.

bundle_identifier=org.quillsong.Quillsong

# lay_bundle_tree BUILD_DIR DEST: copies the program and its libraries into DEST (which must not
# exist). Links are followed, so the bundle holds regular files and directories only.
lay_bundle_tree() {
    local build=$1 dest=$2
    [ -x "$build/app/quillsong" ] || { echo "no program at $build/app/quillsong" >&2; return 1; }
    mkdir -p "$dest/bin" "$dest/lib/sherpa-onnx" "$dest/share/applications"
    install -m 0755 "$build/app/quillsong" "$dest/bin/quillsong"
    local library
    for library in libsherpa-onnx-c-api.so libonnxruntime.so; do
        install -m 0644 "$(readlink -f "$build/lib/sherpa-onnx/$library")" \
            "$dest/lib/sherpa-onnx/$library"
    done
    cat > "$dest/share/applications/$bundle_identifier.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Quillsong
Comment=Push-to-talk dictation
Exec=quillsong
Terminal=false
Categories=Utility;Accessibility;
DESKTOP
    chmod 0644 "$dest/share/applications/$bundle_identifier.desktop"
}

# write_bundle_json DIR VERSION: lists every file of DIR (but bundle.json and bundle.sig) with
# its SHA-256 and mode.
write_bundle_json() {
    local dir=$1 version=$2 first=1 name digest mode
    {
        printf '{"identifier": "%s", "version": "%s", "files": {' "$bundle_identifier" "$version"
        while IFS= read -r name; do
            case $name in
                *[!A-Za-z0-9._/+-]*) echo "unexpected file name in bundle: $name" >&2; return 1 ;;
            esac
            [ "$name" = bundle.json ] || [ "$name" = bundle.sig ] && continue
            digest=$(sha256sum "$dir/$name" | cut -c1-64)
            mode=$(stat -c %a "$dir/$name")
            [ $first = 1 ] || printf ', '
            first=0
            printf '"%s": {"sha256": "%s", "mode": "%04o"}' "$name" "$digest" "0$mode"
        done < <(cd "$dir" && find . -type f -printf '%P\n' | LC_ALL=C sort)
        printf '}}\n'
    } > "$dir/bundle.json"
    if [ -n "$(cd "$dir" && find . ! -type f ! -type d)" ]; then
        echo "the bundle holds something that is neither a file nor a directory" >&2
        return 1
    fi
}

# key_id KEYFILE: the first 10 hexadecimal characters of the SHA-256 of the raw public key.
key_id() {
    openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | sha256sum | cut -c1-10
}

# public_key_hex KEYFILE: the raw public key in hexadecimal (the program's build setting).
public_key_hex() {
    openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | od -An -tx1 -v | tr -d ' \n'
}

# sign_file KEYFILE FILE OUT: writes FILE's detached signature to OUT.
sign_file() {
    local signature
    signature=$(openssl pkeyutl -sign -inkey "$1" -rawin -in "$2" | od -An -tx1 -v | tr -d ' \n')
    [ ${#signature} = 128 ] || { echo "could not sign $2" >&2; return 1; }
    printf '{"key_id": "%s", "signature": "%s"}\n' "$(key_id "$1")" "$signature" > "$3"
}
