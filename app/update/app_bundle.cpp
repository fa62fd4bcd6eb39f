/*
 * Decides whether an app bundle on disk is exactly what the pinned key signed, and whether it is
 * the offered version. verify_bundle checks the signature over bundle.json first, then parses that
 * same text into a manifest, and then has check_tree compare the directory with it in both
 * directions. Key id and identifier are matched last. Both public checks go through verify_bundle;
 * verify_update_bundle adds the version comparison. Setting quit ends a long check with an error,
 * never with success.
 */
#include "app/update/app_bundle.h"

#include "app/models/sha256.h"
#include "core/decimal.h"
#include "core/log.h"
#include "core/safe_file.h"
#include "core/sys.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace quillsong {
namespace {

// sha256 is kept as the manifest gives it; its length is checked only in check_tree.
struct ListedFile {
    std::string sha256;
    mode_t mode = 0;
};

// identifier stays empty and version stays unset when bundle.json lacks them or gives another
// type. The callers refuse those cases, each with its own message.
struct BundleManifest {
    std::string identifier;
    std::optional<std::string> version;
    std::map<std::string, ListedFile> files;
};

// Returns a view into text, so the result lives no longer than the text it came from.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// A relative name of plain parts: no leading "/", no empty, "." or ".." part.
bool plain_relative_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/')
        return false;
    std::size_t start = 0;
    // The last part ends at name.size(), which puts start one past it and ends the loop. For
    // "a/../b" the parts are "a" and then "..", which is refused.
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        const auto part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Takes exactly four octal digits with a leading 0: "0755" gives 7 * 64 + 5 * 8 + 5 = 493. A
// manifest therefore cannot ask for setuid, setgid or sticky bits.
std::optional<mode_t> parse_mode(const nlohmann::json &value) {
    if (!value.is_string())
        return std::nullopt;
    const auto &text = value.get_ref<const std::string &>();
    if (text.size() != 4 || text[0] != '0')
        return std::nullopt;
    mode_t mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7')
            return std::nullopt;
        mode = mode * 8 + static_cast<mode_t>(c - '0');
    }
    return mode;
}

Result<BundleManifest, std::string> parse_manifest(std::string_view text) {
    // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return fail(std::string("bundle.json is not a JSON object"));
    BundleManifest manifest;
    if (const auto it = json.find("identifier"); it != json.end() && it->is_string())
        manifest.identifier = it->get<std::string>();
    if (const auto it = json.find("version"); it != json.end() && it->is_string())
        manifest.version = it->get<std::string>();
    const auto files = json.find("files");
    if (files == json.end() || !files->is_object())
        return fail(std::string("bundle.json lists no files"));
    for (const auto &[name, entry] : files->items()) {
        // The two top-level bundle files cannot be listed, since bundle.json cannot hold its own
        // digest. check_tree skips the same two names.
        if (!plain_relative_name(name) || name == "bundle.json" || name == "bundle.sig")
            return fail(fmt::format("bundle.json lists an invalid name {:?}", name));
        if (!entry.is_object() || !entry.contains("sha256") || !entry["sha256"].is_string())
            return fail(fmt::format("bundle.json gives no digest for {}", name));
        const auto mode = entry.contains("mode") ? parse_mode(entry["mode"]) : std::nullopt;
        if (!mode)
            return fail(fmt::format("bundle.json gives no valid mode for {}", name));
        manifest.files.emplace(name, ListedFile{entry["sha256"].get<std::string>(), *mode});
    }
    return manifest;
}

Result<std::string, std::string> file_digest(const fs::path &path, const std::atomic<bool> &quit) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    auto fd = sys::open(path.string(), O_RDONLY | O_NOFOLLOW);
    if (!fd)
        return fail(fd.error().display());
    Sha256 sha;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        // quit is looked at before each read of at most 256 KiB, so cancelling does not wait for
        // the end of a large file.
        if (quit.load())
            return fail(std::string("cancelled"));
        auto got = sys::read(*fd, buffer);
        if (!got)
            return fail(got.error().display());
        if (*got == 0)
            break;
        sha.update(std::span<const char>(buffer.data(), *got));
    }
    return sha.finish_hex();
}

// Why the tree check failed: it could not finish (a file could not be listed or read, or quit
// was set), so the bundle is unproven; or it finished and found the bundle differs from what
// was signed. Callers must be able to tell the two apart, so each has its own message.
enum class TreeFailureKind { Unproven, Invalid };

struct TreeFailure {
    TreeFailureKind kind;
    std::string text;
};

Result<void, TreeFailure> unproven(std::string text) {
    return fail(TreeFailure{TreeFailureKind::Unproven, std::move(text)});
}
Result<void, TreeFailure> invalid(std::string text) {
    return fail(TreeFailure{TreeFailureKind::Invalid, std::move(text)});
}

// Every listed file with its digest and mode, and nothing else in the tree.
Result<void, TreeFailure> check_tree(const fs::path &bundle, const BundleManifest &manifest,
                                     const std::atomic<bool> &quit) {
    // The parent directories of every listed file: "a/b/c" adds "a" and "a/b". A directory outside
    // this set is refused, even an empty one.
    std::set<std::string> needed_directories;
    for (const auto &[name, listed] : manifest.files) {
        for (auto slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            needed_directories.insert(name.substr(0, slash));
    }
    std::set<std::string> seen;
    std::error_code ec;
    // Without the option to follow directory links, a linked directory is seen as a link and never
    // entered.
    fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec);
    if (ec)
        return unproven(fmt::format("could not list the bundle: {}", ec.message()));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (quit.load())
            return unproven("cancelled");
        // Relative and with "/" between its parts, the form that the manifest's names have.
        const std::string name = it->path().lexically_relative(bundle).generic_string();
        // Exempt only at the top level; a deeper file with one of these names must be listed like
        // any other.
        if (it.depth() == 0 && (name == "bundle.json" || name == "bundle.sig"))
            continue;
        // The link itself is examined, not its target, so a listed name that is a link fails the
        // regular-file test.
        const auto status = it->symlink_status(ec);
        if (ec)
            return unproven(fmt::format("could not inspect {}: {}", name, ec.message()));
        if (fs::is_directory(status)) {
            if (!needed_directories.contains(name))
                return invalid(fmt::format("{} is not part of the signed bundle", name));
            continue;
        }
        if (!manifest.files.contains(name))
            return invalid(fmt::format("{} is not part of the signed bundle", name));
        if (!fs::is_regular_file(status))
            return invalid(fmt::format("{} is not a regular file", name));
        seen.insert(name);
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop as a
    // finished walk would. Without this test a half-listed tree would pass for a complete one.
    if (ec)
        return unproven(fmt::format("could not list the bundle: {}", ec.message()));
    // The walk found nothing extra; this pass finds what is missing or changed. The mode comes
    // before the digest, so a wrong mode costs no hashing.
    for (const auto &[name, listed] : manifest.files) {
        if (!seen.contains(name))
            return invalid(fmt::format("{} is missing", name));
        auto info = sys::lstat((bundle / name).string());
        if (!info)
            return unproven(fmt::format("could not inspect {}: {}", name, info.error().display()));
        // The mask removes the file type but keeps setuid, setgid and sticky, so a file that
        // gained one of them no longer matches.
        if ((info->st_mode & 07777) != listed.mode)
            return invalid(fmt::format("{} has mode {:04o} instead of {:04o}", name,
                                       info->st_mode & 07777, listed.mode));
        const auto digest = file_digest(bundle / name, quit);
        if (!digest)
            return unproven(digest.error());
        if (!digests_equal(*digest, listed.sha256) || listed.sha256.size() != 64)
            return invalid(fmt::format("{} does not match its signed digest", name));
    }
    return {};
}

// Made only at the end of verify_bundle, so holding one means that every check there passed.
struct VerifiedBundle {
    std::string key_id;
    BundleManifest manifest;
};

Result<VerifiedBundle, std::string> verify_bundle(const fs::path &bundle, const UpdateTrust &trust,
                                                  const std::atomic<bool> &quit) {
    // lstat does not follow a link at the bundle path, so a link to a directory is refused as not
    // being one.
    auto info = sys::lstat(bundle.string());
    if (!info)
        return fail(fmt::format("could not inspect the app bundle: {}", info.error().display()));
    if (!S_ISDIR(info->st_mode) || info->st_uid != geteuid())
        return fail(std::string("the app bundle path is not an owned directory"));

    auto json_text = read_file_limited(bundle / "bundle.json", bundle_manifest_limit);
    if (!json_text)
        return fail(
            fmt::format("could not verify the app signature: {}", json_text.error().display()));
    auto sig_text = read_file_limited(bundle / "bundle.sig", detached_signature_limit);
    if (!sig_text)
        return fail(
            fmt::format("could not verify the app signature: {}", sig_text.error().display()));
    auto signature = parse_detached_signature(*sig_text);
    if (!signature)
        return fail(fmt::format("the app signature is invalid: {}", signature.error()));
    // The signature covers the bytes of json_text, which are parsed below without reading the file
    // again. Parsing has to stay after this check, so that only signed text is interpreted.
    if (!ed25519_verify(trust.public_key, *json_text, signature->signature))
        return fail(
            std::string("the app signature is invalid: bundle.json does not match its signature"));
    auto manifest = parse_manifest(*json_text);
    if (!manifest)
        return fail(fmt::format("the app signature is invalid: {}", manifest.error()));
    if (auto tree = check_tree(bundle, *manifest, quit); !tree) {
        switch (tree.error().kind) {
        case TreeFailureKind::Unproven:
            return fail(fmt::format("could not verify the app signature: {}", tree.error().text));
        case TreeFailureKind::Invalid:
            return fail(fmt::format("the app signature is invalid: {}", tree.error().text));
        }
    }

    // The signer named in the signature must be the pinned maker, as a team would be.
    if (signature->key_id.empty())
        return fail(std::string("the update carries no Team ID"));
    if (signature->key_id != update_key_id(trust.public_key))
        return fail(fmt::format("the update is signed by another team ({})", signature->key_id));
    if (manifest->identifier.empty())
        return fail(std::string("the update carries no signing identifier"));
    // A bundle signed with the right key but made for another identifier stops here.
    if (manifest->identifier != trust.identifier)
        return fail(
            fmt::format("the update has the wrong signing identifier ({})", manifest->identifier));
    return VerifiedBundle{signature->key_id, std::move(*manifest)};
}

} // namespace

// Needs exactly three numeric parts: " 1.2.1 " gives 1, 2 and 1, while "1.2" and "1..2" are
// refused. The error quotes the text untrimmed.
Result<ReleaseVersionNumbers, std::string> parse_release_version_text(std::string_view text) {
    const auto invalid = [&] { return fail(fmt::format("invalid release version {:?}", text)); };
    const std::string_view trimmed = trim(text);
    std::uint64_t parts[3] = {};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const auto end = std::min(trimmed.find('.', start), trimmed.size());
        // A fourth part is refused before it could be written past the end of parts.
        if (count == 3)
            return invalid();
        const auto digits = trimmed.substr(start, end - start);
        const auto value = digits.empty() ? std::nullopt : parse_decimal_digits(digits);
        if (!value)
            return invalid();
        parts[count++] = *value;
        if (end == trimmed.size())
            break;
        start = end + 1;
    }
    if (count != 3)
        return invalid();
    return ReleaseVersionNumbers{parts[0], parts[1], parts[2]};
}

// Does not look at the version, so a bundle without one can pass. Success returns the signer's key
// id.
Result<std::string, std::string> verify_app_bundle(const fs::path &bundle, const UpdateTrust &trust,
                                                   const std::atomic<bool> &quit) {
    auto verified = TRY(verify_bundle(bundle, trust, quit));
    return std::move(verified.key_id);
}

Result<void, std::string> verify_update_bundle(const fs::path &bundle,
                                               std::string_view expected_version,
                                               const UpdateTrust &trust,
                                               const std::atomic<bool> &quit) {
    const auto verified = TRY(verify_bundle(bundle, trust, quit));
    if (!verified.manifest.version)
        return fail(std::string("could not read the update version: bundle.json has no version"));
    const std::string bundle_version(trim(*verified.manifest.version));
    const auto expected = TRY(parse_release_version_text(expected_version));
    std::string_view three_parts = bundle_version;
    if (std::count(bundle_version.begin(), bundle_version.end(), '.') == 3) {
        const auto last_dot = bundle_version.rfind('.');
        if (std::string_view(bundle_version).substr(last_dot + 1) != "0")
            return fail(fmt::format("invalid Windows resource version {:?}", bundle_version));
        three_parts = three_parts.substr(0, last_dot);
    }
    const auto actual = TRY(parse_release_version_text(three_parts));
    // Only equality passes, so a correctly signed bundle of an older or newer version than the one
    // offered is refused.
    if (actual != expected)
        return fail(fmt::format("bundle version {} does not match offered update {}",
                                bundle_version, expected_version));
    log::info("quillsong_app::webui", "update signature and version ok: team {}, {}",
              verified.key_id, expected_version);
    return {};
}

} // namespace quillsong
