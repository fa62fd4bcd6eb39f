#pragma once

// The staged install: the new bundle is copied beside the installed one, proven, and exchanged
// with it in one atomic rename, the previous bundle staying as a recovery copy. A small record
// beside the bundle says how far an install got, so that start-up recovery can resolve any
// interruption. Every update file lives in the directory that holds the installed bundle:
//   .Quillsong-update.lock              advisory lock of installs and recovery (never deleted)
//   .Quillsong-update-staged            the copy before the swap; the previous bundle right after
//   .Quillsong-update-old               the previous bundle after a finished install
//   .Quillsong-update-transaction.json  {"version":1,"expected_version":"1.3.0","phase":"ready"}
//
// Thread contract: no shared state; every function blocks the calling (install or start-up)
// thread. The update lock serialises installs and recovery across processes.

#include "app/update/update_signature.h"
#include "core/io_error.h"
#include "core/result.h"
#include "core/safe_file.h"

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillsong {

struct UpdatePaths {
    std::filesystem::path bundle;
    std::filesystem::path parent;
    std::filesystem::path lock;
    std::filesystem::path staged;
    std::filesystem::path old;
    std::filesystem::path record;
};

// The update files beside bundle; "no parent directory" when it has none.
Result<UpdatePaths, std::string> update_paths(const std::filesystem::path &bundle);

enum class UpdatePhase { Preparing, Ready };

// The record's exact bytes: compact JSON, members in this order.
std::string encode_update_transaction(std::string_view expected_version, UpdatePhase phase);

// Waits up to 30 seconds for the update lock in parent. With quit, gives up as soon as it is set.
Result<LockFileGuard, std::string> lock_update_transaction(const std::filesystem::path &parent,
                                                           const std::atomic<bool> *quit);

Result<void, std::string> write_update_transaction(const std::filesystem::path &parent,
                                                   std::string_view expected_version,
                                                   UpdatePhase phase);
// A missing record counts as removed.
Result<void, std::string> remove_update_transaction(const std::filesystem::path &parent);

// The points between the steps of an install, where tests may stop the process.
enum class StageStep {
    Locked,
    RecordPreparing,
    Copied,
    StageVerified,
    RecordReady,
    Swapped,
    OldMoved,
    // A failed install's stage, marked uncommitted, about to be removed.
    MarkedUncommitted,
};
using StageHook = std::function<void(StageStep)>;

// Rewrites the record as "preparing" for a stage known not to have been swapped in. Under
// "ready" a stage that a crash left half removed can be proven neither uncommitted nor committed,
// so start-up recovery could only keep it, and every later install would be refused; under
// "preparing" recovery removes a stage whatever it holds.
Result<void, std::string> mark_stage_uncommitted(const std::filesystem::path &parent,
                                                 std::string_view expected_version);

// Marks the stage uncommitted, removes the staged tree, then the record; the record stays when
// the tree cannot go. When the mark cannot be written nothing is removed: recovery at the next
// start proves the whole stage and removes it then.
Result<void, std::string> discard_update_stage(const std::filesystem::path &parent,
                                               const std::filesystem::path &staged,
                                               std::string_view expected_version,
                                               const StageHook &hook = {});

// Exchanges two directory entries in one step (both must exist).
IoResult<void> swap_paths_atomically(const std::filesystem::path &a,
                                     const std::filesystem::path &b);

// Copies a bundle tree of files and directories keeping their modes, refusing any other kind of
// entry (a verified bundle holds no links), and flushes every file and directory it made. to must
// not exist.
Result<void, std::string> copy_bundle_tree(const std::filesystem::path &from,
                                           const std::filesystem::path &to,
                                           const std::atomic<bool> &quit);

// Installs the bundle "Quillsong" found in the unpacked image over installed_bundle, which must
// be named "Quillsong". On success the installed path holds the new version, the previous one is
// at the old path (or, if that last rename failed, still at the staged path) and the record says
// "ready"; start-up recovery removes them. Every failure before the swap leaves the installed
// bundle untouched.
Result<void, std::string> stage_and_publish_update(const std::filesystem::path &mount_point,
                                                   std::string_view expected_version,
                                                   const std::atomic<bool> &quit,
                                                   const std::filesystem::path &installed_bundle,
                                                   const UpdateTrust &trust,
                                                   const StageHook &hook = {});

// How long the relaunch script waits for the application to end: wait_limit polls of pause;
// ps is the program that tells a process's start time.
struct RelaunchWait {
    unsigned wait_limit = 1500;
    std::string pause = "0.2";
    std::string ps = "/bin/ps";
};

// The path quoted for /bin/sh: inside single quotes, each ' written as '\''.
std::string shell_quote(std::string_view text);

// One line for "/bin/sh -c": waits until process pid has ended (a changed start time means the
// id now belongs to another process and ends the wait), removes the workspace and starts the
// new executable. After wait_limit polls it writes "parent-exit-timeout" into
// relaunch-failure.txt in the workspace and exits with status 75.
std::string relaunch_script(const std::filesystem::path &executable,
                            const std::filesystem::path &workspace, pid_t pid,
                            const RelaunchWait &wait = {});

// Starts "/bin/sh -c script" in a session of its own with standard input, output and error on
// /dev/null, not waited for. Returns the child's id.
Result<pid_t, std::string> start_detached_shell(const std::string &script);

} // namespace quillsong
