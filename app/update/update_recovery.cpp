/*
 * Decides what may be deleted beside the bundle from two things: the transaction record and fresh
 * signature checks. With the update lock held, a missing record leads to the orphan clean-up, a
 * running bundle that verifies as the recorded release leads to the committed clean-up, and
 * everything else goes through recover_uncommitted. Where there is a record, it is removed after
 * the copies, so a clean-up that stops halfway is picked up again at the next start.
 */
#include "app/update/update_recovery.h"

#include "app/update/app_bundle.h"
#include "app/update/update_preflight.h"
#include "app/update/update_transaction.h"
#include "core/log.h"
#include "core/safe_file.h"
#include "core/sys.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <optional>

namespace fs = std::filesystem;

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_app::webui";
constexpr std::string_view unmatched =
    "update transaction does not match the canonical bundle; preserving recovery evidence";
constexpr std::string_view unproven =
    "preserving an update stage that cannot be proven uncommitted";

// Holds a record that parse_transaction has accepted. The format version is not kept because only
// 1 gets through.
struct UpdateTransaction {
    std::string expected_version;
    UpdatePhase phase = UpdatePhase::Preparing;
};

// Follows links and treats every stat failure as absence, so a dangling link does not count as
// existing.
bool exists_following(const fs::path &path) {
    return sys::stat(path.string()).has_value();
}

// Accepts an object with exactly the three named fields, or an array in the order version,
// expected_version, phase. Extra fields are refused, not ignored.
Result<UpdateTransaction, std::string> parse_transaction(std::string_view text) {
    // The false argument turns parse exceptions off; bad text comes back as a discarded value, so
    // a damaged record cannot throw during start-up.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded())
        return fail(std::string("the record is not valid JSON"));
    nlohmann::json version, expected, phase;
    if (json.is_object()) {
        if (json.size() != 3 || !json.contains("version") || !json.contains("expected_version") ||
            !json.contains("phase"))
            return fail(std::string("the record needs version, expected_version and phase"));
        version = json["version"];
        expected = json["expected_version"];
        phase = json["phase"];
    } else if (json.is_array() && json.size() == 3) {
        version = json[0];
        expected = json[1];
        phase = json[2];
    } else {
        return fail(std::string("the record is neither an object nor an array of three"));
    }
    // This tests type and range only: 4294967296 fails here, while 2 passes and is refused by the
    // comparison with 1 further down. Negative and fractional numbers are not unsigned and fail
    // here as well.
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 0xffffffffu)
        return fail(std::string("version is not an unsigned 32-bit number"));
    if (!expected.is_string())
        return fail(std::string("expected_version is not a string"));
    // A phase that is not a string equals neither text, so it needs no type test of its own.
    if (phase != "preparing" && phase != "ready")
        return fail(std::string("phase is neither \"preparing\" nor \"ready\""));
    if (version.get<std::uint64_t>() != 1 ||
        !parse_release_version_text(expected.get<std::string>()))
        return fail(std::string("invalid update transaction version or release"));
    return UpdateTransaction{expected.get<std::string>(),
                             phase == "ready" ? UpdatePhase::Ready : UpdatePhase::Preparing};
}

// Removes each copy that verifies as the maker's bundle; returns whether any copy stays.
bool remove_verified_copies(const UpdatePaths &paths, const UpdateTrust &trust,
                            std::string_view removed_text, std::string_view failed_text) {
    const std::atomic<bool> never{false};
    bool kept = false;
    // The copies are judged independently: one that cannot be verified or removed does not stop
    // the other from being cleaned up.
    for (const auto &copy : {paths.old, paths.staged}) {
        if (!exists_following(copy))
            continue;
        if (auto verified = verify_app_bundle(copy, trust, never); !verified) {
            log::warn(log_target, "preserving unowned update leftover {}: {}", copy.string(),
                      verified.error());
            kept = true;
            continue;
        }
        std::error_code ec;
        fs::remove_all(copy, ec);
        if (ec) {
            // The format text comes from the caller, so fmt::runtime is needed in place of the
            // compile-time check. failed_text must take the path and then the message;
            // removed_text takes only the path.
            log::warn(log_target, fmt::runtime(failed_text), copy.string(), ec.message());
            kept = true;
            continue;
        }
        log::info(log_target, fmt::runtime(removed_text), copy.string());
    }
    return kept;
}

void remove_record(const UpdatePaths &paths) {
    if (auto removed = remove_update_transaction(paths.parent); !removed)
        log::warn(log_target, "{}", removed.error());
}

void remove_uncommitted_stage(const UpdatePaths &paths, const UpdateTransaction &record) {
    // A deletion cut short leaves a stage that no longer verifies, and under a Ready record the
    // next start would keep it as unproven. The mark therefore comes before the deletion, and
    // nothing is deleted when it fails.
    if (record.phase == UpdatePhase::Ready) {
        if (auto marked = mark_stage_uncommitted(paths.parent, record.expected_version); !marked) {
            log::warn(log_target, "could not remove uncommitted update stage {}: {}",
                      paths.staged.string(), marked.error());
            return;
        }
    }
    std::error_code ec;
    fs::remove_all(paths.staged, ec);
    if (ec) {
        log::warn(log_target, "could not remove uncommitted update stage {}: {}",
                  paths.staged.string(), ec.message());
        return;
    }
    remove_record(paths);
}

void recover_uncommitted(const UpdatePaths &paths, const UpdateTransaction &record,
                         const UpdateTrust &trust) {
    const std::atomic<bool> never{false};
    // Reached when the running bundle is not the recorded release. It must still verify as a
    // signed bundle and no old copy may exist; otherwise the state fits no install that stopped
    // before its swap, and everything stays in place.
    if (!verify_app_bundle(paths.bundle, trust, never) || exists_following(paths.old)) {
        log::warn(log_target, "{}", unmatched);
        return;
    }
    // The phase decides how much proof the stage needs: under Ready it must verify as the recorded
    // release, under Preparing it may be incomplete and only has to be a real directory.
    switch (record.phase) {
    case UpdatePhase::Ready:
        if (!exists_following(paths.staged)) {
            remove_record(paths);
            return;
        }
        if (verify_update_bundle(paths.staged, record.expected_version, trust, never)) {
            remove_uncommitted_stage(paths, record);
            return;
        }
        // Looks again because the stage may have gone since the first test; then only the record
        // is left to clear.
        if (exists_following(paths.staged))
            log::warn(log_target, "{}", unproven);
        else
            remove_record(paths);
        return;
    case UpdatePhase::Preparing: {
        // lstat keeps a symbolic link from passing as the stage directory. A link to something
        // existing is kept with a warning, while a dangling one counts as absent below and only
        // the record goes.
        auto info = sys::lstat(paths.staged.string());
        if (!info && info.error().kind() != IoErrorKind::NotFound) {
            log::warn(log_target, "could not inspect update stage: {}", info.error().display());
            return;
        }
        if (info && S_ISDIR(info->st_mode)) {
            remove_uncommitted_stage(paths, record);
            return;
        }
        if (exists_following(paths.staged))
            log::warn(log_target, "{}", unproven);
        else
            remove_record(paths);
        return;
    }
    }
}

void recover_with_lock(const UpdatePaths &paths, const UpdateTrust &trust) {
    const std::atomic<bool> never{false};
    auto text = read_file_limited(paths.record, update_transaction_limit);
    // Only NotFound means that there is no record. Treating another read error the same way would
    // send an install with an unknown state into the orphan clean-up.
    if (!text && text.error().kind() != IoErrorKind::NotFound) {
        log::warn(log_target, "could not read update transaction: {}", text.error().display());
        return;
    }
    if (!text) {
        // Nothing to resolve: proving the whole running bundle would only slow every start.
        if (!exists_following(paths.old) && !exists_following(paths.staged))
            return;
        // While the running bundle is unproven, a leftover could be the only good copy, so neither
        // is touched.
        if (!verify_app_bundle(paths.bundle, trust, never)) {
            log::warn(log_target,
                      "preserving update leftovers: this bundle is not a verified install");
            return;
        }
        remove_verified_copies(paths, trust, "removed verified orphan update leftover {}",
                               "could not remove orphan update leftover {}: {}");
        return;
    }
    auto record = parse_transaction(*text);
    if (!record) {
        log::warn(log_target, "preserving malformed update transaction: {}", record.error());
        return;
    }
    // The phase is not consulted here: a running bundle that verifies as the expected release
    // shows that the swap took effect, even if the record still says preparing.
    if (!verify_update_bundle(paths.bundle, record->expected_version, trust, never)) {
        recover_uncommitted(paths, *record, trust);
        return;
    }
    // The record stays as long as any copy does, so the next start tries the removal again.
    if (!remove_verified_copies(paths, trust, "removed committed update leftover {}",
                                "could not remove {}: {}"))
        remove_record(paths);
}

} // namespace

void recover_update_leftovers(const fs::path &executable, const UpdateTrust &trust) {
    auto bundle = check_update_preflight(executable);
    if (!bundle)
        return;
    auto paths = update_paths(*bundle);
    if (!paths)
        return;
    // The lock is taken before the record is read and stays in scope until recovery returns.
    // Without it, an install still running in another process could be mistaken for an interrupted
    // one.
    auto lock = lock_update_transaction(paths->parent, nullptr);
    if (!lock) {
        log::warn(log_target, "could not lock update recovery");
        return;
    }
    recover_with_lock(*paths, trust);
}

} // namespace quillsong
