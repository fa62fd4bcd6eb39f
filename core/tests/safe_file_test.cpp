/*
 * Exercises atomic writes, bounded reads, moves and file locks on real files in a temporary
 * directory. Failures and pauses are injected through sys::ScopedFaultHook, which is shown a
 * system call and its subject and either returns a fault or lets the real call run. Where the
 * outcome depends on a process dying or holding a lock, the test forks a child, learns through a
 * pipe, a probe or a short wait that it has got far enough, and then looks at what is left on
 * disk. Forked children end by exec, _exit or SIGKILL, so they do not run on into the remaining
 * tests.
 */
#include "core/safe_file.h"

#include "testing/allocation_counter.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

using namespace quillsong;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sorted because directory_iterator gives no fixed order. Names starting with a dot are included,
// which is how the tests notice a temporary file left behind.
std::vector<std::string> entries(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky. If
// stat fails the zeroed struct yields 0, which no expected mode here equals.
mode_t mode_of(const fs::path &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The steady clock keeps a deadline unaffected by changes to the system time.
auto deadline_in(std::chrono::milliseconds d) {
    return std::chrono::steady_clock::now() + d;
}

// Holds an flock on path in a separate process (util-linux flock) for the given seconds.
pid_t hold_lock_in_child(const fs::path &path, const char *seconds) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("flock", "flock", "-x", path.c_str(), "sleep", seconds, nullptr);
        ::_exit(127);
    }
    // Wait until the child holds the lock.
    for (int i = 0; i < 500; ++i) {
        // A lock taken with flock belongs to the open file description, so this separate open
        // conflicts with the child's. If the probe wins the lock instead, closing the descriptor
        // gives it back before the next try. The open can fail at first, while the lock file does
        // not exist yet.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            ::close(fd);
            if (busy)
                return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Reached after 500 tries 10 ms apart, about five seconds. The pid is still returned so that
    // the caller can reap the child.
    ADD_FAILURE() << "the flock child never took the lock";
    return pid;
}

} // namespace

TEST(SafeFile, WriteAtomicCreatesParentsReplacesAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto target = dir / "a/b/settings.toml";
    ASSERT_TRUE(write_atomic(target, "first").has_value());
    EXPECT_EQ(read_file(target), "first");
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(write_atomic(target, std::string("second")).has_value());
    EXPECT_EQ(read_file(target), "second");
    // The target was set to 0644 just before the second write, so 0600 shows that a new file took
    // its place and the old one was not rewritten.
    EXPECT_EQ(mode_of(target), 0600u) << "the temporary file's mode is kept";
    EXPECT_EQ(entries(dir / "a/b"), std::vector<std::string>{"settings.toml"});
}

TEST(SafeFile, WriteAtomicNewNeverReplaces) {
    TempDir dir;
    const auto target = dir / "totals.json";
    write_file(target, "theirs");
    // The create-only write has to refuse an existing name at the moment of publishing, and the
    // directory listing below shows that its temporary file is removed on that path too.
    auto result = write_atomic_new(target, "ours");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), IoErrorKind::AlreadyExists);
    EXPECT_EQ(read_file(target), "theirs");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"totals.json"});

    ASSERT_TRUE(write_atomic_new(dir / "fresh.json", "new").has_value());
    EXPECT_EQ(read_file(dir / "fresh.json"), "new");
}

TEST(SafeFile, PathsWithoutParentOrNameAreRefused) {
    TempDir dir;
    auto root = write_atomic("/", "x");
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().display(), "path has no parent");
    EXPECT_EQ(write_atomic("", "x").error().display(), "path has no parent");

    // The last component is "..", which names a directory and cannot serve as a file name,
    // although the path does have a parent.
    auto dots = write_atomic(dir / "made/..", "x");
    ASSERT_FALSE(dots.has_value());
    EXPECT_EQ(dots.error().display(), "path has no file name");
    EXPECT_TRUE(fs::is_directory(dir / "made")) << "parents are created before the name check";
}

TEST(SafeFile, ExhaustedTemporaryNamesAreNotMistakenForAConcurrentWriter) {
    TempDir dir;
    // Temporary names are made of the process id and a running counter. Starting from the next
    // counter value, 128 names are occupied in advance, so the writer's candidates collide until
    // it gives up. Another temporary name taken between this read and the write would shift the
    // range.
    const auto next = safe_file_testing::peek_temp_counter();
    for (std::uint64_t n = next; n < next + 128; ++n)
        fs::create_directory(dir / fmt::format(".f.tmp-{}-{}", ::getpid(), n));
    auto result = write_atomic_new(dir / "f", "x");
    ASSERT_FALSE(result.has_value());
    // AlreadyExists would tell a create-only caller that somebody else had written "f", which does
    // not exist. Running out of temporary names therefore needs a kind of its own.
    EXPECT_EQ(result.error().kind(), IoErrorKind::NamesExhausted);
    EXPECT_EQ(result.error().display(), "could not allocate a unique temporary file");
    EXPECT_FALSE(fs::exists(dir / "f"));
}

TEST(SafeFile, InjectedFailuresLeaveTheOriginalUntouchedAndNoTemporaryFile) {
    struct Case {
        const char *name;
        sys::Call call;
        // The first member is the error number the call fails with; when it is 0, the second is
        // the byte count the call reports. So {ENOSPC, {}} is a failed write, while {0, 0} is a
        // write that succeeds but accepts nothing, which must end in an error and not in an
        // endless retry.
        sys::Fault fault;
        const char *expected;
        bool create_only = false;
    };
    const std::vector<Case> cases = {
        {"temporary file cannot be created",
         sys::Call::Open,
         {EMFILE, {}},
         "Too many open files (os error 24)"},
        {"write fails", sys::Call::Write, {ENOSPC, {}}, "No space left on device (os error 28)"},
        {"write takes nothing", sys::Call::Write, {0, 0}, "failed to write whole buffer"},
        {"fsync fails", sys::Call::Fsync, {EIO, {}}, "Input/output error (os error 5)"},
        {"rename fails", sys::Call::Rename, {EXDEV, {}}, "Invalid cross-device link (os error 18)"},
        {"link fails", sys::Call::Link, {EIO, {}}, "Input/output error (os error 5)", true},
        {"create-only write fails",
         sys::Call::Write,
         {ENOSPC, {}},
         "No space left on device (os error 28)",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto original = dir / "replacements.txt";
        write_file(original, "original");
        sys::ScopedFaultHook hook([&](sys::Call call, std::string_view subject) {
            // Only the temporary file's calls fail, and the publishing step (which names the
            // target); the directory flush is not a file write.
            const bool publishing = call == sys::Call::Rename || call == sys::Call::Link;
            // Renames and links are matched by the call alone, because their subject is the target
            // and lacks ".tmp-". For the other calls the name check matters: without it an EIO
            // meant for the file's fsync would also hit the directory's.
            if (call == c.call && (publishing || subject.find(".tmp-") != std::string_view::npos))
                return std::optional<sys::Fault>(c.fault);
            return std::optional<sys::Fault>();
        });
        const std::string contents(100000, 'x');
        auto result = c.create_only ? write_atomic_new(dir / "new.txt", contents)
                                    : write_atomic(original, contents);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), c.expected);
        EXPECT_EQ(read_file(original), "original");
        // In the create-only cases this also shows that new.txt was not created.
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"replacements.txt"});
    }
}

TEST(SafeFile, FlushesTheFileBeforeTheRenameAndTheDirectoryAfter) {
    TempDir dir;
    std::vector<std::string> calls;
    sys::ScopedFaultHook hook([&](sys::Call call, std::string_view subject) {
        if (call == sys::Call::Fsync || call == sys::Call::Rename) {
            const bool is_temp = subject.find(".tmp-") != std::string_view::npos;
            calls.push_back(fmt::format("{} {}", sys::call_name(call),
                                        is_temp                          ? "temp"
                                        : subject == dir.path().string() ? "dir"
                                                                         : "target"));
        }
        return std::optional<sys::Fault>();
    });
    ASSERT_TRUE(write_atomic(dir / "f", "data").has_value());
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file. The directory is flushed last because the rename is a change to the
    // directory, and without that flush a crash could undo it.
    EXPECT_EQ(calls, (std::vector<std::string>{"fsync temp", "rename target", "fsync dir"}));
}

TEST(SafeFile, AKilledWriterNeverLeavesAPartialFileUnderTheFinalName) {
    TempDir dir;
    const auto target = dir / "settings.toml";
    // Four mebibytes, large enough for a save to take noticeable time. The contents repeat a
    // single character, so a mixture of two saves shows up as a second character and a truncated
    // one as a wrong size.
    constexpr std::size_t size = 4 << 20;
    write_file(target, std::string(size, '0'));
    const pid_t child = ::fork();
    if (child == 0) {
        // Endless on purpose: the child leaves this loop only by being killed. The letter runs
        // from 'a' to 'z' and starts over, so neighbouring saves differ.
        for (int i = 0;; ++i)
            (void)write_atomic(target, std::string(size, static_cast<char>('a' + i % 26)));
    }
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(300ms);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Whichever save was published last is acceptable, including the initial zeros if none was.
    // The size is asserted first, so that contents[0] below exists.
    const std::string contents = read_file(target);
    ASSERT_EQ(contents.size(), size);
    EXPECT_EQ(contents.find_first_not_of(contents[0]), std::string::npos);
}

// The same, with the kill landing at a chosen step: the writer process stops itself there (after
// a partial write, before the flush, before the rename or the link) and is killed.
TEST(SafeFile, AWriterKilledAtAnyStepLeavesTheTargetAsItWas) {
    struct Case {
        const char *name;
        bool create_only;
        sys::Call stop_at;
    };
    const std::vector<Case> cases = {
        {"replace, in the middle of the write", false, sys::Call::Write},
        {"replace, before the flush", false, sys::Call::Fsync},
        {"replace, before the rename", false, sys::Call::Rename},
        {"create, in the middle of the write", true, sys::Call::Write},
        {"create, before the link", true, sys::Call::Link},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto target = dir / "settings.toml";
        if (!c.create_only)
            write_file(target, "original");
        // The child sends one byte through this pipe when it reaches the chosen step, so the
        // parent kills it there and does not have to guess by time.
        int stopped[2];
        ASSERT_EQ(::pipe2(stopped, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int writes = 0;
            sys::ScopedFaultHook hook([&](sys::Call call, std::string_view subject) {
                // Renames and links name the target; writes and flushes the temporary file.
                const bool on_temp = subject.find(".tmp-") != std::string_view::npos;
                const bool publishing = call == sys::Call::Rename || call == sys::Call::Link;
                // Other calls run normally, including the flush of the directory, which is neither
                // on the temporary file nor a publishing step.
                if (call != c.stop_at || !(on_temp || publishing))
                    return std::optional<sys::Fault>();
                // The first write goes through in part, so the kill lands mid-file.
                if (call == sys::Call::Write && writes++ == 0)
                    return std::optional<sys::Fault>(sys::Fault{0, 4096});
                (void)!::write(stopped[1], "s", 1);
                // A handled signal would make pause return, so it sits in a loop; the writer must
                // not go past this step before SIGKILL arrives.
                for (;;)
                    ::pause();
            });
            // One mebibyte, far more than the 4096 bytes the first write is allowed. The writer
            // therefore has to call write again, and that second call is where the hook stops it.
            const std::string contents(1 << 20, 'n');
            if (c.create_only)
                (void)write_atomic_new(target, contents);
            else
                (void)write_atomic(target, contents);
            ::_exit(0);
        }
        ::close(stopped[1]);
        pollfd ready{stopped[0], POLLIN, 0};
        // The result is only stored here. The child is killed and reaped before the assertion,
        // because a failing ASSERT leaves the function at once and would otherwise leave a paused
        // process behind.
        const bool reached = ::poll(&ready, 1, 60000) == 1;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(stopped[0]);
        ASSERT_TRUE(reached) << "the writer never reached the step";
        if (c.create_only) {
            EXPECT_FALSE(fs::exists(target));
        } else {
            EXPECT_EQ(read_file(target), "original");
        }
        // What the writer left is its temporary file, never the target.
        for (const auto &name : entries(dir.path())) {
            if (name != "settings.toml") {
                EXPECT_TRUE(name.starts_with(".settings.toml.tmp-")) << name;
            }
        }
        if (c.stop_at == sys::Call::Write) {
            const auto names = entries(dir.path());
            const auto temp = std::find_if(names.begin(), names.end(),
                                           [](const auto &n) { return n.starts_with("."); });
            ASSERT_NE(temp, names.end());
            // Exactly the shortened first write: the hook stops the second before any of its bytes
            // reach the file. A size of 0 or of the full contents would mean that the kill did not
            // land in the middle.
            EXPECT_EQ(fs::file_size(dir / *temp), 4096u) << "the kill landed mid-write";
        }
    }
}

// Each save killed in the middle leaves its temporary file; the next start removes those of
// processes that are gone, and nothing else.
TEST(SafeFile, StaleTemporariesOfGoneWritersAreRemoved) {
    TempDir dir;
    const fs::path target = dir / "quillsong.toml";
    // A child that has exited and been reaped supplies a process id that belonged to a real
    // process and is no longer in use.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string stale = ".quillsong.toml.tmp-" + std::to_string(gone) + "-3";
    const std::vector<std::string> kept = {
        ".quillsong.toml.tmp-" + std::to_string(::getpid()) + "-1", // this process, still saving
        ".quillsong.toml.tmp-1-7",                                  // a process that runs
        ".quillsong.toml.tmp-" + std::to_string(gone) + "-x",       // not our naming
        ".other.toml.tmp-" + std::to_string(gone) + "-1",           // another file's
        "quillsong.toml",
    };
    write_file(dir / stale, "half a save");
    for (const auto &name : kept)
        write_file(dir / name, "x");
    // The name fits the pattern and its process is gone, but it is a directory, so it must survive
    // and not be counted. That keeps the expected count at 1.
    fs::create_directory(dir / (".quillsong.toml.tmp-" + std::to_string(gone) + "-4"));
    EXPECT_EQ(remove_stale_temporaries(target), 1u);
    EXPECT_FALSE(fs::exists(dir / stale));
    for (const auto &name : kept)
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir / (".quillsong.toml.tmp-" + std::to_string(gone) + "-4")));
    // A directory that does not exist counts as nothing to remove, so the first start needs no
    // special case.
    EXPECT_EQ(remove_stale_temporaries(dir / "missing-dir" / "x.toml"), 0u);
}

TEST(SafeFile, BoundedReadsRefuseLargeNonRegularAndNonUtf8Files) {
    TempDir dir;
    const std::uint64_t limit = 1048576;
    // The limit is inclusive: 1048576 bytes pass and one byte more is refused.
    write_file(dir / "exact", std::string(limit, 'x'));
    write_file(dir / "over", std::string(limit + 1, 'x'));
    EXPECT_EQ(read_file_limited(dir / "exact", limit)->size(), limit);
    EXPECT_EQ(read_file_limited(dir / "over", limit).error().display(),
              "file exceeds the 1048576-byte safety limit");
    write_file(dir / "small", "abc");
    // At this limit, limit + 1 wraps round to 0, so an implementation that reads one byte extra to
    // detect excess must not overflow here.
    EXPECT_EQ(read_file_limited(dir / "small", UINT64_MAX).value(), "abc") << "no limit at all";
    EXPECT_EQ(read_file_limited(dir / "small", 0).error().display(),
              "file exceeds the 0-byte safety limit");

    write_file(dir / "bad", "ok\xFF");
    // The bytes 'o' and 'k' hold indexes 0 and 1, so the invalid 0xFF is reported at index 2.
    EXPECT_EQ(read_text_file_limited(dir / "bad", limit).error().display(),
              "file is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
    // A byte-order mark is valid UTF-8 and is handed on unchanged; the reader does not strip it.
    write_file(dir / "bom", "\xEF\xBB\xBFtalk = []");
    EXPECT_EQ(*read_text_file_limited(dir / "bom", limit), "\xEF\xBB\xBFtalk = []");

    // A FIFO would block a plain open forever; it must fail at once instead.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = read_file_limited(dir / "fifo", limit);
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().display(), (dir / "fifo").string() + " is not a regular file");
    fs::create_directory(dir / "sub");
    EXPECT_FALSE(read_file_limited(dir / "sub", limit).has_value());
    // A missing file keeps its own kind, so a caller can tell it from one that exists but is
    // refused.
    EXPECT_EQ(read_file_limited(dir / "missing", limit).error().kind(), IoErrorKind::NotFound);
}

TEST(SafeFile, MoveOntoRegularFileRefusesLinksDirectoriesAndFifos) {
    TempDir dir;
    const auto source = dir / "quillsong.log";
    write_file(source, "log");

    // The link dangles, since "elsewhere" does not exist. A check that followed links would find
    // nothing there and take the target for free, and the rename would then replace the link.
    fs::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_FALSE(move_onto_regular_file(source, dir / "link").has_value());
    EXPECT_TRUE(fs::is_symlink(dir / "link"));

    fs::create_directory(dir / "directory");
    EXPECT_EQ(move_onto_regular_file(source, dir / "directory").error().display(),
              (dir / "directory").string() + " is not a regular file");

    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(move_onto_regular_file(source, dir / "fifo").error().display(),
              (dir / "fifo").string() + " is not a regular file");
    EXPECT_EQ(read_file(source), "log") << "nothing moved";

    // An absent target is allowed: only something present that is not a regular file is refused.
    ASSERT_TRUE(move_onto_regular_file(source, dir / "missing.1").has_value());
    EXPECT_EQ(read_file(dir / "missing.1"), "log");

    write_file(source, "newer");
    ::chmod((dir / "missing.1").c_str(), 0644);
    // An existing regular file is replaced whatever its mode, and the source name is gone
    // afterwards.
    ASSERT_TRUE(move_onto_regular_file(source, dir / "missing.1").has_value());
    EXPECT_EQ(read_file(dir / "missing.1"), "newer");
    EXPECT_FALSE(fs::exists(source));
}

// A move that cannot take place leaves the file at the target as it was.
TEST(SafeFile, MoveOntoRegularFileKeepsTheTargetWhenTheMoveFails) {
    struct Case {
        const char *what;
        bool source_exists;
        // Empty lets the real rename run. In the first case the missing source is then what
        // produces the error.
        std::optional<int> rename_error;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"source gone", false, {}, "No such file or directory (os error 2)"},
        {"rename fails", true, EIO, "Input/output error (os error 5)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto source = dir / "quillsong.log";
        const auto target = dir / "quillsong.log.1";
        if (c.source_exists)
            write_file(source, "current");
        write_file(target, "older");
        sys::ScopedFaultHook hook([&](sys::Call call, std::string_view) {
            if (call == sys::Call::Rename && c.rename_error)
                return std::optional<sys::Fault>(sys::Fault{*c.rename_error, {}});
            return std::optional<sys::Fault>();
        });
        auto moved = move_onto_regular_file(source, target);
        ASSERT_FALSE(moved.has_value());
        EXPECT_EQ(moved.error().display(), c.expected);
        EXPECT_EQ(read_file(target), "older");
    }
}

TEST(SafeFile, LockTimesOutWhileAnotherProcessHoldsItAndIsTakenSoonAfterRelease) {
    TempDir dir;
    const auto path = dir / ".quillsong-config-write.lock";
    const pid_t holder = hold_lock_in_child(path, "2");

    // The child sleeps for two seconds with the lock, so a 200 ms deadline passes while it is
    // still held.
    auto busy = acquire_lock_file(path, 0600, deadline_in(200ms), "settings write lock");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(busy.error().display(), "timed out waiting for settings write lock");

    // The holder ends within 2 s; a 20 s deadline must be met shortly after.
    auto taken = acquire_lock_file(path, 0600, deadline_in(20s), "settings write lock");
    EXPECT_TRUE(taken.has_value());
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(fs::is_regular_file(path)) << "lock files are never deleted";
}

TEST(SafeFile, LockExcludesASecondOpenInTheSameProcessUntilTheGuardIsDropped) {
    TempDir dir;
    const auto path = dir / ".quillsong-rules-write.lock";
    {
        // The guard owns the open descriptor. Each acquire opens the file anew, and flock sets
        // separate opens against each other even within one process, so the lock also keeps
        // threads apart.
        auto first = acquire_lock_file(path, 0600, deadline_in(1s), "dictionary write lock");
        ASSERT_TRUE(first.has_value());
        auto second = acquire_lock_file(path, 0600, deadline_in(50ms), "dictionary write lock");
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind(), IoErrorKind::TimedOut);
    }
    EXPECT_TRUE(acquire_lock_file(path, 0600, deadline_in(1s), "dictionary write lock"));
    // The lock is free by now, since the guard from the line above died with its expression. The
    // error therefore comes from the expired deadline alone.
    auto past = acquire_lock_file(path, 0600, std::chrono::steady_clock::now() - 1ms, "x");
    EXPECT_EQ(past.error().display(), "timed out waiting for x");
}

// Waiting for a lock held elsewhere allocates nothing however long it lasts (only the final
// error does): a log writer waits here while the process may fork, and a child forked while
// another thread is inside the allocator can hang in it.
TEST(SafeFile, WaitingForAHeldLockAllocatesNothingPerAttempt) {
    TempDir dir;
    const auto path = dir / ".quillsong-log-write.lock";
    auto held = acquire_lock_file(path, 0600, deadline_in(1s), "log write lock");
    ASSERT_TRUE(held.has_value());
    // A second open of the same file, so that it competes with the lock held above. It is opened
    // once, outside the counted part, because opening may allocate.
    auto fd = sys::open(path.string(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(fd.has_value());
    // Returns the allocations made during one failed wait, including those for the final error.
    // That fixed cost is the same for both waits, so comparing the totals leaves only what an
    // attempt would add.
    const auto allocations_waiting = [&](std::chrono::milliseconds wait) {
        // Created before the counter, because a stop_source allocates its shared state.
        std::stop_source stop;
        quillsong::testing::CountAllocations count;
        auto locked = lock_file_with_deadline(*fd, deadline_in(wait), "log write lock",
                                              LockMode::Exclusive, stop.get_token());
        EXPECT_FALSE(locked.has_value());
        return count.count();
    };
    // Dozens more attempts in the longer wait, and not one allocation more.
    EXPECT_EQ(allocations_waiting(300ms), allocations_waiting(15ms));
}

// A lock obtained only once the deadline has passed counts as a timeout and is let go at once:
// the caller keeps its descriptor open, so a lock left on it would shut out every other writer.
TEST(SafeFile, ALockWonAtOrAfterItsDeadlineIsReleased) {
    TempDir dir;
    const auto path = dir / ".quillsong-config-write.lock";
    auto fd = sys::open(path.string(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(fd.has_value());
    for (const auto mode : {LockMode::Exclusive, LockMode::Shared}) {
        const auto deadline = deadline_in(50ms);
        // The first attempt is held up until the deadline, so the lock is won at or after it.
        bool held_up = false;
        sys::ScopedFaultHook hook(
            [&](sys::Call call, std::string_view) -> std::optional<sys::Fault> {
                // Only the first attempt is delayed. The hook then returns nothing, so the real
                // flock runs on a free file and succeeds, but no earlier than the deadline. That
                // is the case in which the lock is won and a timeout must still be reported.
                if (call == sys::Call::Flock && !held_up) {
                    held_up = true;
                    std::this_thread::sleep_until(deadline);
                }
                return std::nullopt;
            });
        auto locked = lock_file_with_deadline(*fd, deadline, "settings write lock", mode);
        ASSERT_FALSE(locked.has_value());
        EXPECT_EQ(locked.error().display(), "timed out waiting for settings write lock");
        EXPECT_TRUE(held_up);
        // A fresh open is needed, because asking again through fd would merely convert a lock that
        // fd already had. The exclusive request conflicts with a leftover shared lock too, so one
        // check serves both modes.
        const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the late lock was kept";
        ::close(other);
    }
}

// A program started while the lock is held must not inherit the lock's descriptor: if the
// holder then dies without unlocking, the program would keep the lock for as long as it runs and
// every later writer would time out.
TEST(SafeFile, AProgramStartedByALockHolderDoesNotKeepTheLockAfterTheHolderDies) {
    TempDir dir;
    const auto path = dir / ".quillsong-config-write.lock";
    // Close-on-exec keeps the write end out of the started program, which would otherwise hold the
    // pipe open for as long as it runs.
    int pid_pipe[2];
    ASSERT_EQ(::pipe2(pid_pipe, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // The guard must stay alive until _exit: were it destroyed earlier, the lock would be
        // released in the ordinary way and the test would show nothing about inheritance.
        auto guard = acquire_lock_file(path, 0600, deadline_in(5s), "settings write lock");
        pid_t program = 0;
        const char *argv[] = {"sleep", "30", nullptr};
        // posix_spawn returns once the program has replaced the child, descriptors settled.
        if (!guard || ::posix_spawnp(&program, "sleep", nullptr, nullptr, const_cast<char **>(argv),
                                     environ) != 0)
            program = 0;
        (void)!::write(pid_pipe[1], &program, sizeof program);
        ::_exit(0); // dies holding the lock: no unlock, no destructors
    }
    ::close(pid_pipe[1]);
    pid_t program = 0;
    // Blocks until the holder reports. A program id of 0 means that the lock or the start failed,
    // and the assertion below stops the test in that case.
    const bool got_pid = ::read(pid_pipe[0], &program, sizeof program) == sizeof program;
    ::close(pid_pipe[0]);
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(got_pid && program > 0) << "the holder could not lock or start the program";
    // The holder is dead and reaped, but its program sleeps for 30 seconds. Had the program
    // inherited the descriptor, the lock would still be held and this would time out after two
    // seconds.
    auto taken = acquire_lock_file(path, 0600, deadline_in(2s), "settings write lock");
    ::kill(program, SIGKILL);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a guard.
    EXPECT_TRUE(taken.has_value()) << taken.error().display();
}
