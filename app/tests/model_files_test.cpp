/*
 * Tests for storing model files on disk, run against real temporary directories. An expected
 * digest and size decide whether a file is valid, a publish moves verified bytes into place, and a
 * scan clears or restores what earlier installs left behind. Most failures come back as values, so
 * the tests compare exact error texts and also check what is left on disk. Fault hooks on system
 * calls inject read errors, count reads or raise a cancel at a chosen moment. Operations that
 * could block run on worker threads with a bounded wait, and their results are read once the
 * worker has been joined.
 */
#include "app/models/model_files.h"

#include "app/models/sha256.h"
#include "core/sys.h"
#include "core/thread.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace quillsong;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Builds the expected entry from the bytes themselves, so a test gets a matching file by writing
// the same string and a mismatch by altering it afterwards.
Artifact artifact_for(const std::string &contents) {
    Sha256 sha;
    sha.update(contents);
    return Artifact{sha.finish_hex(), contents.size()};
}

// Fills the string with a repeating pattern of 23 values, since 7 and 23 share no factor. With
// seed 'a' it starts a, h, o, v, f and stays within a to w, so equal arguments give equal bytes.
std::string model_bytes(std::size_t size, char seed = 'a') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + (i * 7) % 23);
    return bytes;
}

// A success becomes a fixed text, so comparing with an expected message also fails, readably, when
// the call unexpectedly succeeds.
template <class T> std::string error_text(const ModelResult<T> &result) {
    return result ? std::string("(success)") : result.error().message();
}

// Runs body on a worker and fails the test instead of hanging when it blocks; unblock is then
// called so the worker can still be joined.
template <class F> void finishes_or_fails(F body, const std::function<void()> &unblock) {
    auto worker = spawn_thread("model-files-test", std::move(body));
    // A fatal assertion leaves this helper alone; the calling test goes on and checks the initial
    // value of its result.
    ASSERT_TRUE(worker);
    if (!worker->wait_for(10s)) {
        // The failure is recorded without returning, because the worker may hold references to the
        // caller's locals and has to be unblocked and joined before they go away.
        ADD_FAILURE() << "operation blocked";
        unblock();
    }
    EXPECT_FALSE(worker->join());
}

// Missing and mismatching files are ordinary states of a successful call, not errors, so each case
// first requires success and then compares the state.
TEST(ModelFiles, HashComparesSizeThenDigest) {
    TempDir dir;
    const std::string contents = model_bytes(300'000); // more than two reads
    const Artifact artifact = artifact_for(contents);
    std::string changed = contents;
    // Flipping one bit keeps the size at 300,000 bytes, so the digest has to reveal the change.
    changed[200'000] ^= 1;
    // The expected digest may be in either case here, whereas the digest in a resumable file name
    // must be lower case.
    Artifact upper = artifact;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char &c : upper.sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char *name;
        // No value means that no file is written at all, which differs from an empty string, where
        // a file of zero bytes exists.
        std::optional<std::string> file;
        Artifact artifact;
        ModelFileState expected;
    };
    const Case cases[] = {
        {"same bytes", contents, artifact, ModelFileState::Valid},
        {"digest in upper case", contents, upper, ModelFileState::Valid},
        {"one changed byte", changed, artifact, ModelFileState::Mismatch},
        {"one byte short", contents.substr(1), artifact, ModelFileState::Mismatch},
        {"empty", std::string(), artifact, ModelFileState::Mismatch},
        {"missing", std::nullopt, artifact, ModelFileState::Missing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "encoder.onnx";
        // All cases share one path. Without this removal the last case would find the empty file
        // of the case before it and report a mismatch instead of a missing file.
        fs::remove(path);
        if (c.file)
            write_file(path, *c.file);
        auto state = hash_model_file(path, c.artifact, CancelSignal());
        ASSERT_TRUE(state) << error_text(state);
        EXPECT_EQ(*state, c.expected);
    }
}

TEST(ModelFiles, WrongSizeIsAMismatchWithoutReading) {
    TempDir dir;
    const fs::path path = dir / "model.onnx";
    // A large sparse file: reading it would take seconds, and the read hook fails it anyway.
    {
        auto fd = sys::open(path.string(), O_WRONLY | O_CREAT, 0644);
        ASSERT_TRUE(fd);
        // The file is 10 GiB long, or 10,737,418,240 bytes, with no data written. The LL suffix
        // keeps the shift from overflowing a 32-bit int.
        ASSERT_EQ(::ftruncate(fd->get(), 10LL << 30), 0);
    }
    int reads = 0;
    // Returning a fault makes the intercepted call fail with that errno, and returning nothing
    // lets it proceed. Reads are counted before they fail, so even one attempt shows up in the
    // count.
    sys::ScopedFaultHook hook([&](sys::Call call, std::string_view) -> std::optional<sys::Fault> {
        if (call == sys::Call::Read) {
            ++reads;
            return sys::Fault{EIO, {}};
        }
        return std::nullopt;
    });
    // The expected size of 1234 already differs from 10 GiB, so the answer is a mismatch. Had a
    // read been tried, the injected EIO would have turned the result into an error.
    auto state = hash_model_file(path, Artifact{std::string(64, '0'), 1234}, CancelSignal());
    ASSERT_TRUE(state) << error_text(state);
    EXPECT_EQ(*state, ModelFileState::Mismatch);
    EXPECT_EQ(reads, 0);
}

TEST(ModelFiles, ReadErrorsAndCancelStopHashing) {
    TempDir dir;
    // Three chunks leave work to do after the first read, so a cancel raised there has something
    // to interrupt.
    const std::string contents = model_bytes(3 * model_io_chunk);
    write_file(dir / "f.onnx", contents);
    {
        // This hook lives in its own block so that it is gone before the counting hook below is
        // installed.
        sys::ScopedFaultHook hook([](sys::Call call, std::string_view) {
            return call == sys::Call::Read ? std::optional(sys::Fault{EIO, {}}) : std::nullopt;
        });
        auto state = hash_model_file(dir / "f.onnx", artifact_for(contents), CancelSignal());
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().kind(), ModelPrepareErrorKind::Fatal);
        // EIO is errno 5, and the message must carry that number so that the cause is not lost.
        EXPECT_NE(state.error().message().find("(os error 5)"), std::string::npos);
    }
    CancelSignal cancel;
    int reads = 0;
    sys::ScopedFaultHook hook([&](sys::Call call, std::string_view) -> std::optional<sys::Fault> {
        // The count goes up for reads alone, as the second operand is skipped for other calls. On
        // the first read the signal is raised but the read itself still goes through.
        if (call == sys::Call::Read && ++reads == 1)
            cancel.cancel();
        return std::nullopt;
    });
    auto state = hash_model_file(dir / "f.onnx", artifact_for(contents), cancel);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind(), ModelPrepareErrorKind::Cancelled);
    EXPECT_EQ(state.error().message(), "model preparation cancelled");
    // A single read shows that the signal is checked between chunks and not just before or after
    // the whole file.
    EXPECT_EQ(reads, 1);
}

// Something other than a regular file at a model path must fail at once: a FIFO would block a
// plain read-only open until some writer appeared, with no way to cancel.
TEST(ModelFiles, FifoAtAModelPathFailsFast) {
    TempDir dir;
    const fs::path fifo = dir / "encoder.onnx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path lock_dir = dir / "lockdir";
    fs::create_directory(lock_dir);
    ASSERT_EQ(::mkfifo((lock_dir / ".install.lock").c_str(), 0644), 0);
    // Opening a FIFO for writing releases a reader stuck in open. With O_NONBLOCK the open fails
    // at once when no reader is waiting, so unblocking cannot itself hang.
    auto unblock = [&] {
        for (const fs::path &path : {fifo, lock_dir / ".install.lock"})
            ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    };

    // Starts as a success, so if the worker never assigns it, the comparison with the refusal text
    // fails.
    ModelResult<ModelFileState> hashed = ModelFileState::Missing;
    finishes_or_fails(
        [&] {
            hashed = hash_model_file(fifo, Artifact{"", 1}, CancelSignal());
        },
        unblock);
    EXPECT_EQ(error_text(hashed),
              "refusing non-regular or reparse-point model file " + fifo.string());

    ModelResult<bool> scanned = false;
    finishes_or_fails(
        [&] {
            scanned = scan_model_directory(fifo, Artifact{"", 1}, CancelSignal());
        },
        unblock);
    // This tests whether the call failed, not the bool it would carry. The starting value is a
    // success holding false, so it would not pass here.
    EXPECT_FALSE(scanned);

    // The placeholder error has its own text, so a body that never ran cannot be mistaken for the
    // expected refusal.
    ModelResult<LockFileGuard> locked = fail(ModelPrepareError::fatal("not run"));
    finishes_or_fails([&] { locked = lock_model_directory(lock_dir, CancelSignal()); }, unblock);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "refusing non-regular or reparse-point model lock " +
                                            (lock_dir / ".install.lock").string());
}

// Plants a link at each place where model code touches a path: model file, lock file, leftover
// residue and publish destination. After each refusal that could have altered something, the far
// side is checked too.
TEST(ModelFiles, SymbolicLinksAreRefusedNeverFollowed) {
    TempDir dir;
    const std::string contents = "verified bytes";
    const Artifact artifact = artifact_for(contents);
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    // The target holds exactly the expected bytes, so following the link would give a valid file.
    // The refusal therefore rests on the link itself and not on the content.
    write_file(elsewhere / "target", contents);

    // A link as the model file.
    const fs::path root = dir / "root";
    auto model_dir = model_directory(root, "sensevoice");
    ASSERT_TRUE(model_dir) << model_dir.error();
    fs::create_symlink(elsewhere / "target", *model_dir / "tokens.txt");
    auto hashed = hash_model_file(*model_dir / "tokens.txt", artifact, CancelSignal());
    EXPECT_EQ(error_text(hashed), "refusing symlink or reparse-point model file " +
                                      (*model_dir / "tokens.txt").string());

    // A link as the lock file: refused, and its target is neither created nor changed.
    fs::create_symlink(elsewhere / "lock-target", *model_dir / ".install.lock");
    auto locked = lock_model_directory(*model_dir, CancelSignal());
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "refusing symlink or reparse-point model lock " +
                                            (*model_dir / ".install.lock").string());
    // The link dangles, and an open with O_CREAT that followed it would create this target.
    EXPECT_FALSE(fs::exists(elsewhere / "lock-target"));

    // A link as leftover residue: the scan stops before removing anything.
    write_file(*model_dir / "model.int8.part-10-1", "partial");
    fs::create_symlink(elsewhere / "target", *model_dir / "model.int8.part-10-2");
    auto scanned = scan_model_directory(*model_dir / "model.int8.onnx", artifact, CancelSignal());
    EXPECT_EQ(error_text(scanned),
              "refusing symlink, reparse point, or non-file model-install residue " +
                  (*model_dir / "model.int8.part-10-2").string());
    // This is ordinary residue that a scan would normally delete. It survives because the link
    // beside it stops the scan before the first removal, whatever order the directory is listed
    // in.
    EXPECT_TRUE(fs::exists(*model_dir / "model.int8.part-10-1"));
    EXPECT_EQ(read_file(elsewhere / "target"), contents);

    // A link as the destination of a publish.
    write_file(*model_dir / "tokens.part-1-1", contents);
    // The tokens.txt link from the first step is still in place. The source is a regular file with
    // the right bytes, which leaves the destination as the one ground for refusal.
    auto published = publish_model_file(*model_dir / "tokens.part-1-1", *model_dir / "tokens.txt",
                                        artifact, CancelSignal());
    EXPECT_EQ(error_text(published),
              "refusing symlink, reparse point, or non-file model destination " +
                  (*model_dir / "tokens.txt").string());
    EXPECT_EQ(read_file(elsewhere / "target"), contents);
}

// An id must be one plain path component, and the base, models and model directories must not be
// links. Otherwise files could end up outside the chosen root.
TEST(ModelFiles, ModelDirectoryRefusesOddIdsAndRedirectedLevels) {
    TempDir dir;
    struct IdCase {
        std::string id;
        // The id as it appears in the message, in double quotes with quotes, backslashes and tabs
        // escaped. For example, a tab becomes a backslash followed by t, which keeps the message
        // on one line.
        std::string quoted;
    };
    const IdCase ids[] = {
        {"", "\"\""},
        {".", "\".\""},
        {"..", "\"..\""},
        {"a/b", "\"a/b\""},
        {"a/\"b\"\\", "\"a/\\\"b\\\"\\\\\""},
        {"tab\there/", "\"tab\\there/\""},
    };
    for (const IdCase &c : ids) {
        auto made = model_directory(dir.path(), c.id);
        ASSERT_FALSE(made);
        // Errors of model_directory are plain strings, unlike the ModelPrepareError of the other
        // calls, so they are compared directly.
        EXPECT_EQ(made.error(), "invalid model id path component " + c.quoted);
    }

    // None of the levels a, b, root, models or punct exists yet, and one call creates them all.
    auto made = model_directory(dir / "a" / "b" / "root", "punct");
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "root" / "models" / "punct"));
    EXPECT_TRUE(model_directory(dir / "a" / "b" / "root", "punct")); // existing levels are fine

    const fs::path real = dir / "real";
    // Each link below leads to an existing directory, and behind base-link the complete
    // models/sensevoice layout is there. Simply following the links would therefore not fail for
    // lack of a directory.
    fs::create_directories(real / "models" / "sensevoice");
    struct LinkCase {
        const char *name;
        fs::path root;
        // The level that is replaced by a link. In the first case it is the root itself, in the
        // others a directory below the root.
        fs::path link;
        std::string expected;
    };
    const LinkCase links[] = {
        {"model base", dir / "base-link", dir / "base-link",
         "refusing symlink or reparse-point model base " + (dir / "base-link").string()},
        {"models directory", dir / "r1", dir / "r1" / "models",
         "refusing non-directory symlink or reparse point for models directory: " +
             (dir / "r1" / "models").string()},
        {"model directory", dir / "r2", dir / "r2" / "models" / "sensevoice",
         "refusing non-directory symlink or reparse point for model directory: " +
             (dir / "r2" / "models" / "sensevoice").string()},
    };
    for (const LinkCase &c : links) {
        SCOPED_TRACE(c.name);
        // Makes the levels above the link real directories, so that the link is the first thing
        // wrong on the path. For r2 this creates r2/models and leaves sensevoice to the link.
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(real, c.link);
        auto result = model_directory(c.root, "sensevoice");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
    }
}

// A scan deletes files on the strength of this classification, so a name that is merely similar
// must count as no residue.
TEST(ModelFiles, ResidueNamesAreRecognisedExactly) {
    struct Case {
        std::string_view destination;
        std::string_view name;
        ResidueKind expected;
    };
    const std::string digest(64, 'c');
    // These names are kept in variables because the cases hold string views. A view of a temporary
    // string would dangle once the array had been initialised.
    const std::string resumable = "encoder.onnx.resume-" + digest;
    const std::string upper = "encoder.onnx.resume-" + std::string(64, 'C');
    const std::string short_digest = "encoder.onnx.resume-" + std::string(63, 'c');
    // A resumable name extends the full file name, extension included, so the stem alone does not
    // qualify.
    const std::string stem_only = "encoder.resume-" + digest;
    const std::string sibling = "model.int8.onnx.resume-" + digest;
    // Part and replaced names use the stem without its last extension. The first number runs from
    // 1 to 4294967295 and the second from 0 to 18446744073709551615, without signs or leading
    // zeros; one more than either maximum is rejected. A part needs both numbers, while a replaced
    // copy may omit the second.
    const Case cases[] = {
        {"encoder.onnx", resumable, ResidueKind::Resumable},
        {"encoder.onnx", upper, ResidueKind::None},
        {"encoder.onnx", short_digest, ResidueKind::None},
        {"encoder.onnx", stem_only, ResidueKind::None},
        {"model.onnx", sibling, ResidueKind::None},
        {"encoder.onnx", "encoder.part-4242-7", ResidueKind::Part},
        {"encoder.onnx", "encoder.part-4294967295-18446744073709551615", ResidueKind::Part},
        {"encoder.onnx", "encoder.part-4242-0", ResidueKind::Part},
        {"model.int8.onnx", "model.int8.part-4242-8", ResidueKind::Part},
        {"encoder.onnx", "encoder.replaced-4242", ResidueKind::Replaced},
        {"encoder.onnx", "encoder.replaced-4242-3", ResidueKind::Replaced},
        {"encoder.onnx", "encoder.part-04242-7", ResidueKind::None},
        {"encoder.onnx", "encoder.part-0-7", ResidueKind::None},
        {"encoder.onnx", "encoder.part-4242", ResidueKind::None},
        {"encoder.onnx", "encoder.part-4242-07", ResidueKind::None},
        {"encoder.onnx", "encoder.part-4242-7-1", ResidueKind::None},
        {"encoder.onnx", "encoder.part-+4242-7", ResidueKind::None},
        {"encoder.onnx", "encoder.part-4294967296-7", ResidueKind::None},
        {"encoder.onnx", "encoder.part-4242-18446744073709551616", ResidueKind::None},
        {"encoder.onnx", "decoder.part-4242-7", ResidueKind::None},
        {"encoder.onnx", "encoder.onnx.part-4242-7", ResidueKind::None},
        {"model.int8.onnx", "model.part-4242-8", ResidueKind::None},
        {"encoder.onnx", "encoder.replaced-", ResidueKind::None},
        {"encoder.onnx", "encoder.replaced-0", ResidueKind::None},
        {"encoder.onnx", "encoder.onnx", ResidueKind::None},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(classify_install_residue(c.destination, c.name), c.expected)
            << c.destination << " / " << c.name;
    }
    // The suffix takes the place of the last extension only, so model.int8.onnx keeps its int8.
    // The resumable path appends to the whole name instead.
    EXPECT_EQ(install_residue_path("/m/model.int8.onnx", "part-1-2"), "/m/model.int8.part-1-2");
    EXPECT_EQ(resumable_part_path("/m/model.int8.onnx", Artifact{digest, 1}),
              "/m/model.int8.onnx.resume-" + digest);
}

// The bytes an interrupted download of this manifest entry received stay for the next attempt;
// those of another digest and of older versions go, and so does everything once the file is
// in place.
TEST(ModelFiles, ScanKeepsTheResumablePartOfThisEntryOnly) {
    TempDir dir;
    const std::string contents = model_bytes(5000);
    const Artifact artifact = artifact_for(contents);
    const fs::path destination = dir / "encoder.onnx";
    // The digest is part of the name, so a changed manifest entry leads to a different file and
    // never resumes from the bytes of the old one.
    const fs::path mine = resumable_part_path(destination, artifact);
    const fs::path other = resumable_part_path(destination, Artifact{std::string(64, 'e'), 5000});
    // Holds 1000 of the 5000 bytes, so it cannot match the digest. The scan has to keep it on its
    // name alone.
    write_file(mine, contents.substr(0, 1000));
    write_file(other, "other");
    write_file(dir / "encoder.part-4242-7", "older");

    auto scanned = scan_model_directory(destination, artifact, CancelSignal());
    ASSERT_TRUE(scanned) << error_text(scanned);
    // The call succeeded, and the bool inside says whether a valid file is now at the destination.
    // Here there is none yet.
    EXPECT_FALSE(*scanned);
    EXPECT_TRUE(read_file(mine) == contents.substr(0, 1000));
    EXPECT_FALSE(fs::exists(other));
    EXPECT_FALSE(fs::exists(dir / "encoder.part-4242-7"));

    write_file(destination, contents);
    scanned = scan_model_directory(destination, artifact, CancelSignal());
    ASSERT_TRUE(scanned) << error_text(scanned);
    EXPECT_TRUE(*scanned);
    EXPECT_FALSE(fs::exists(mine));

    // A link planted under the resumable name is refused, never followed.
    fs::remove(destination);
    write_file(dir / "target", "x");
    // Creating the link needs the name to be free, which it is because the previous scan removed
    // the resumable file.
    fs::create_symlink(dir / "target", mine);
    scanned = scan_model_directory(destination, artifact, CancelSignal());
    ASSERT_FALSE(scanned);
    EXPECT_EQ(error_text(scanned), "refusing symlink, reparse point, or non-file model-install "
                                   "residue " +
                                       mine.string());
    // Looks at the entry itself without following it, so this shows that the link was left in
    // place and not deleted.
    EXPECT_TRUE(fs::is_symlink(mine));
}

// Runs the naming rules against a real directory: exact part names are deleted, and near misses
// stay because they may belong to something else.
TEST(ModelFiles, ScanRemovesPartialDownloadsAndLeavesOtherFiles) {
    TempDir dir;
    const std::string contents = model_bytes(5000);
    const Artifact artifact = artifact_for(contents);
    const fs::path destination = dir / "encoder.onnx";
    // These fail by a leading zero, a zero first number, a missing second number and another
    // file's stem.
    const char *kept[] = {"encoder.part-04242-7", "encoder.part-0-7", "encoder.part-4242",
                          "decoder.part-4242-7"};
    for (const char *name : kept)
        write_file(dir / name, "x");
    write_file(dir / "encoder.part-4242-7", "partial");
    write_file(dir / "encoder.part-99-1", "partial");

    auto scanned = scan_model_directory(destination, artifact, CancelSignal());
    ASSERT_TRUE(scanned) << error_text(scanned);
    EXPECT_FALSE(*scanned);
    EXPECT_FALSE(fs::exists(dir / "encoder.part-4242-7"));
    EXPECT_FALSE(fs::exists(dir / "encoder.part-99-1"));
    for (const char *name : kept)
        EXPECT_TRUE(fs::exists(dir / name)) << name;

    write_file(destination, contents);
    // This copy is valid too, but it is not needed once the destination has passed its own check.
    write_file(dir / "encoder.replaced-7", contents);
    scanned = scan_model_directory(destination, artifact, CancelSignal());
    ASSERT_TRUE(scanned) << error_text(scanned);
    EXPECT_TRUE(*scanned);
    EXPECT_FALSE(fs::exists(dir / "encoder.replaced-7")); // destination valid: copies go
}

// A replaced copy is a fallback: it is used when the destination is damaged or missing, and copies
// are cleared away in either outcome.
TEST(ModelFiles, ScanRestoresTheFirstValidReplacedCopy) {
    TempDir dir;
    const std::string contents = model_bytes(5000);
    const Artifact artifact = artifact_for(contents);
    std::string damaged = contents;
    damaged[10] ^= 1;
    const fs::path destination = dir / "encoder.onnx";
    write_file(destination, damaged);
    write_file(dir / "encoder.replaced-1", damaged);      // mismatch: removed
    write_file(dir / "encoder.replaced-2", contents);     // first valid: published
    write_file(dir / "encoder.replaced-3", contents);     // removed afterwards
    write_file(dir / "encoder.replaced-3-1", "whatever"); // removed afterwards

    // The destination and the first copy differ from the expected bytes at offset 10, so the
    // search goes on to the second copy. Once that is in place, the remaining copies are dropped,
    // whatever they contain.
    auto scanned = scan_model_directory(destination, artifact, CancelSignal());
    ASSERT_TRUE(scanned) << error_text(scanned);
    EXPECT_TRUE(*scanned);
    EXPECT_EQ(read_file(destination), contents);
    for (const char *name :
         {"encoder.replaced-1", "encoder.replaced-2", "encoder.replaced-3", "encoder.replaced-3-1"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;

    // A valid copy with the destination gone takes its place.
    fs::remove(destination);
    write_file(dir / "encoder.replaced-4242", contents);
    scanned = scan_model_directory(destination, artifact, CancelSignal());
    ASSERT_TRUE(scanned) << error_text(scanned);
    EXPECT_TRUE(*scanned);
    EXPECT_EQ(read_file(destination), contents);
    EXPECT_FALSE(fs::exists(dir / "encoder.replaced-4242"));

    // Only damaged copies: nothing valid to restore, the damaged destination stays.
    write_file(destination, damaged);
    write_file(dir / "encoder.replaced-4", damaged);
    scanned = scan_model_directory(destination, artifact, CancelSignal());
    ASSERT_TRUE(scanned) << error_text(scanned);
    // The scan itself succeeds. False tells the caller that the file still has to be obtained.
    EXPECT_FALSE(*scanned);
    EXPECT_FALSE(fs::exists(dir / "encoder.replaced-4"));
    // The scan does not delete a bad destination. A later publish can replace it, as the publish
    // test shows.
    EXPECT_EQ(read_file(destination), damaged);
}

// The source is checked before anything moves, so a refusal leaves both paths as they were.
TEST(ModelFiles, PublishMovesOnlyVerifiedBytes) {
    TempDir dir;
    const std::string contents = model_bytes(4000);
    const Artifact artifact = artifact_for(contents);
    const fs::path part = dir / "joiner.part-5-5";
    const fs::path destination = dir / "joiner.onnx";

    std::string damaged = contents;
    damaged[0] ^= 1;
    write_file(part, damaged);
    auto refused = publish_model_file(part, destination, artifact, CancelSignal());
    EXPECT_EQ(error_text(refused),
              "refusing to publish unverified model bytes from " + part.string());
    EXPECT_FALSE(fs::exists(destination));
    // The rejected source is left where it was, and removing it is up to the caller or a later
    // scan.
    EXPECT_TRUE(fs::exists(part));

    // With correct bytes in the source, the directory about to be placed at the destination is
    // what causes the refusal.
    write_file(part, contents);
    fs::create_directory(destination);
    refused = publish_model_file(part, destination, artifact, CancelSignal());
    EXPECT_EQ(error_text(refused),
              "refusing symlink, reparse point, or non-file model destination " +
                  destination.string());
    // This removes a directory only if it is empty and throws otherwise, so it would also expose a
    // part that had been moved inside.
    fs::remove(destination);

    // An old file at the destination is replaced.
    write_file(destination, damaged);
    auto published = publish_model_file(part, destination, artifact, CancelSignal());
    ASSERT_TRUE(published) << error_text(published);
    EXPECT_EQ(read_file(destination), contents);
    // The source name is gone, so the file was moved and not copied.
    EXPECT_FALSE(fs::exists(part));
}

// A cancel that arrives while the file is being moved: the move completes and is verified, the
// caller still learns of the cancel.
TEST(ModelFiles, PublishReportsACancelRaisedDuringTheMove) {
    TempDir dir;
    const std::string contents = model_bytes(4000);
    const Artifact artifact = artifact_for(contents);
    write_file(dir / "joiner.part-5-5", contents);
    CancelSignal cancel;
    sys::ScopedFaultHook hook([&](sys::Call call, std::string_view) -> std::optional<sys::Fault> {
        // The signal goes up just as the rename is about to run. No fault is returned, so the
        // rename still takes place.
        if (call == sys::Call::Rename)
            cancel.cancel();
        return std::nullopt;
    });
    auto published =
        publish_model_file(dir / "joiner.part-5-5", dir / "joiner.onnx", artifact, cancel);
    ASSERT_FALSE(published);
    // A cancelled result therefore does not prove that nothing was published; the complete file
    // can already be at the destination.
    EXPECT_EQ(published.error().kind(), ModelPrepareErrorKind::Cancelled);
    EXPECT_EQ(read_file(dir / "joiner.onnx"), contents);
}

// One held lock is met by three waiters in turn: one runs out of time, one is cancelled and one
// gets the lock after its release.
TEST(ModelFiles, LockWaitsForTheHolderTimesOutAndCancels) {
    TempDir dir;
    const fs::path lock_path = dir / ".install.lock";
    auto first = lock_model_directory(dir.path(), CancelSignal());
    ASSERT_TRUE(first) << error_text(first);
    struct stat st {};
    ASSERT_EQ(::lstat(lock_path.c_str(), &st), 0);
    // The mask strips the file type bits, leaving read and write for the owner and nothing for
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The second attempt comes from the same process and must still conflict with the first, which
    // process-owned fcntl record locks would not do.
    auto timed_out = lock_model_directory(dir.path(), CancelSignal(), 120ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), ModelPrepareErrorKind::NoProgress);
    EXPECT_EQ(timed_out.error().message(),
              "timed out waiting for model directory lock " + dir.path().string());

    // A waiter is released by a cancel from another thread.
    CancelSignal cancel;
    // Both worker threads below write to this variable. The first is joined before the second
    // starts, and the test reads it after each join.
    ModelResult<LockFileGuard> waited = fail(ModelPrepareError::fatal("not run"));
    auto waiter =
        spawn_thread("lock-waiter", [&] { waited = lock_model_directory(dir.path(), cancel); });
    ASSERT_TRUE(waiter);
    // Gives the waiter time to start waiting. If it is slower than that, it finds the signal
    // already raised and the outcome is the same.
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
    ASSERT_TRUE(waiter->wait_for(10s));
    EXPECT_FALSE(waiter->join());
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), ModelPrepareErrorKind::Cancelled);

    // A waiter takes the lock once the holder drops it.
    auto taker = spawn_thread("lock-taker",
                              [&] { waited = lock_model_directory(dir.path(), CancelSignal()); });
    ASSERT_TRUE(taker);
    std::this_thread::sleep_for(100ms);
    *first = LockFileGuard(sys::Fd());
    // Assigning an empty guard over the first one gave up the held lock, so the taker can now
    // finish. The 10 seconds are an upper limit, not the expected time.
    ASSERT_TRUE(taker->wait_for(10s));
    EXPECT_FALSE(taker->join());
    EXPECT_TRUE(waited) << error_text(waited);
}

// Code that receives a signal by copy depends on these rules: copies share one state, raising it
// wakes waiters, and it stays raised.
TEST(ModelFiles, CancelSignalWakesWaitersAndStaysRaised) {
    CancelSignal cancel;
    EXPECT_FALSE(cancel.is_cancelled());
    // A wait that runs out of time returns false, so the return value tells a timeout from a
    // cancel.
    EXPECT_FALSE(cancel.wait(1ms));
    // Raising the signal through this const copy must reach the original, which is the one being
    // waited on.
    const CancelSignal copy = cancel;
    auto raiser = spawn_thread("raiser", [copy] {
        std::this_thread::sleep_for(20ms);
        copy.cancel();
    });
    ASSERT_TRUE(raiser);
    // The signal goes up after about 20 ms, so a working wake-up ends this wait long before its
    // 60-second limit.
    EXPECT_TRUE(cancel.wait(60s));
    EXPECT_FALSE(raiser->join());
    EXPECT_TRUE(cancel.is_cancelled());
    // The earlier wait did not use up the signal, and with a zero timeout the call simply reports
    // the current state.
    EXPECT_TRUE(cancel.wait(0ms));
}

} // namespace
