/*
 * Runs the model downloader against an HTTPS server on the local machine that can be told to drop,
 * delay, distort or refuse its replies, then compares the requests the server saw, the returned
 * error and the files left on disk. Most tests build a fresh Rig, script its replies, call
 * download() and check those three things. Scripted replies are used up one per request, and the
 * default reply serves the requests after them. What links one attempt to the next is a part file
 * beside the destination, named after it with ".resume-" and the expected digest. The install
 * tests add a manifest and a directory lock on top, and two of them fork a child process before
 * the Rig exists.
 */
#include "app/models/model_download.h"

#include "app/models/sha256.h"
#include "core/sys.h"
#include "core/thread.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace quillsong;
using quillsong::testing::HttpsReply;
using quillsong::testing::HttpsTestServer;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = HttpsReply::Kind;

namespace {

// Some expected messages below spell this number out, such as "bytes 0-1199999/1200000" and
// "manifest 1200001", so a new value means editing those strings too.
constexpr std::size_t file_size = 1'200'000;

// A fixed seed makes the bytes the same on every call and in every process, so a forked child can
// work out the same digest without being sent the file. A shorter result is a prefix of a longer
// one.
std::string model_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 12345;
    for (char &c : bytes) {
        // The arithmetic wraps modulo 2^32, which is well defined for unsigned values. The next
        // line takes the top byte because the low bits of such a generator repeat after short
        // periods.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Derives the digest and size from the contents themselves, so a manifest entry matches what the
// server delivers unless a test alters one of the two on purpose.
Artifact artifact_for(const std::string &contents) {
    Sha256 sha;
    sha.update(contents);
    return Artifact{sha.finish_hex(), contents.size()};
}

// Sorted because directory_iterator gives no fixed order, which lets callers compare with a
// literal list. It lists part files and lock files as well as models, so an equality check also
// proves that nothing else was left behind. A directory that does not exist makes it throw.
std::vector<std::string> entries(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The server, a file it serves and a directory to download into. The policy is the real one
// apart from trusting the test authority.
struct Rig {
    // The artifact is computed from contents, which works only because contents is declared before
    // artifact: members are initialised in the order of declaration, not in the order of this
    // list.
    Rig() : contents(model_bytes(file_size)), artifact(artifact_for(contents)) {
        // A proxy from the environment must not carry requests to the local server.
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        // A constructor has no result to return, so a server that fails to start becomes an
        // exception, which the test framework reports as a failure of the running test.
        auto started = HttpsTestServer::start();
        if (!started)
            throw std::runtime_error(started.error());
        server = std::move(*started);
        // This path has to agree with url(), which builds its address from the same model and file
        // names.
        server->add_file("/m/model.onnx", contents);
        policy.ca_file = server->ca_file().string();
    }

    std::string url() const { return model_file_url(server->base_url(), "m", "model.onnx"); }
    fs::path destination() const { return dir / "model.onnx"; }

    // Reads policy and artifact at the time of the call, so a test changes those members first and
    // then downloads. Calling it again on the same Rig meets whatever the previous call left in
    // the directory.
    ModelResult<void> download(const CancelSignal &cancel = CancelSignal(),
                               const ModelProgress &progress = {}) {
        return download_model_file(policy, url(), destination(), artifact, cancel, progress);
    }

    // The Range header of each request in order of arrival. This shows where each attempt started,
    // and therefore how many bytes the downloader believed it already had.
    std::vector<std::string> ranges() const {
        std::vector<std::string> seen;
        for (const auto &request : server->requests())
            seen.push_back(request.range);
        return seen;
    }

    // Each Rig has a directory of its own, so a loop that builds one per case cannot resume from
    // the part file of an earlier case.
    TempDir dir;
    std::string contents;
    Artifact artifact;
    std::unique_ptr<HttpsTestServer> server;
    ModelDownloadPolicy policy;
};

// Both ends of an HTTP byte range are inclusive, hence the minus one: range_from(200'001) is
// "bytes=200001-1199999". The end is taken from file_size, so this helper does not fit files of
// other sizes.
std::string range_from(std::size_t start) {
    return fmt::format("bytes={}-{}", start, file_size - 1);
}

// A reply that breaks off after this many bytes of its own body, counted from the start of the
// requested range and not from the start of the file. Zero breaks off before the first body byte.
HttpsReply drop_after(std::size_t bytes) {
    HttpsReply reply;
    reply.drop_after = bytes;
    return reply;
}

TEST(ModelDownloadHttpsRig, InterruptedDownloadsResumeAndVerify) {
    HttpsReply ignore_range;
    ignore_range.kind = Kind::IgnoreRange;
    HttpsReply drip;
    drip.drip_bytes = 64 * 1024;
    drip.drip_pause = 2ms;
    // The stall is ten times the 500 ms time-out of the case that uses it, so the client gives up
    // first. It must keep the 100'000 bytes it already has and ask for the rest.
    HttpsReply stall = drop_after(100'000);
    stall.stall = 5s;
    struct Case {
        const char *name;
        std::vector<HttpsReply> script;
        std::chrono::milliseconds io_timeout;
        // One entry per request. For the drops 1, 200'000, 0 and 500'000 the starts add up to 0,
        // 1, 200'001, 200'001 and 700'001: the drop of zero bytes repeats the same start, and the
        // fifth request gets the default reply and finishes the file.
        std::vector<std::string> expected_ranges;
        // Connections cut before any HTTP request is sent. They count as connections but add no
        // entry to expected_ranges.
        std::size_t dropped_handshakes = 0;
    };
    const Case cases[] = {
        {"one request", {}, 5s, {range_from(0)}},
        {"broken off at several points",
         {drop_after(1), drop_after(200'000), drop_after(0), drop_after(500'000)},
         5s,
         {range_from(0), range_from(1), range_from(200'001), range_from(200'001),
          range_from(700'001)}},
        {"whole file with 200 on the first request", {ignore_range}, 5s, {range_from(0)}},
        {"slow pieces", {drip}, 5s, {range_from(0)}},
        {"stalled request cut off and resumed",
         {stall},
         500ms,
         {range_from(0), range_from(100'000)}},
        {"connections cut during the TLS handshake", {}, 5s, {range_from(0)}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.policy.io_timeout = c.io_timeout;
        // The script has to be in place before download(), since the first request already takes
        // its first entry.
        rig.server->script(c.script);
        rig.server->drop_handshakes(c.dropped_handshakes);
        auto result = rig.download();
        ASSERT_TRUE(result) << result.error().message();
        // A connection per request plus the ones lost in the handshake. With three dropped
        // handshakes and one request that makes four.
        EXPECT_EQ(rig.server->connections(), c.expected_ranges.size() + c.dropped_handshakes);
        // Compared inside EXPECT_TRUE rather than EXPECT_EQ so that a mismatch does not print more
        // than a megabyte of binary data.
        EXPECT_TRUE(read_file(rig.destination()) == rig.contents);
        // The part file must be gone once the destination has its final name.
        EXPECT_EQ(entries(rig.dir.path()), std::vector<std::string>{"model.onnx"});
        EXPECT_EQ(rig.ranges(), c.expected_ranges);
        for (const auto &request : rig.server->requests()) {
            // Offsets and digest refer to the stored bytes, so the client must ask for them
            // unencoded. A compressed reply would have other lengths and other offsets.
            EXPECT_EQ(request.accept_encoding, "identity");
            EXPECT_EQ(request.path, "/m/model.onnx");
        }
    }
}

TEST(ModelDownloadHttpsRig, FailuresLeaveNeitherPartFileNorDestination) {
    auto reply = [](Kind kind) {
        HttpsReply r;
        r.kind = kind;
        return r;
    };
    // Sends no body and stays silent for 10 s, far beyond the 300 ms time-out of the deadline
    // case, so each request ends by time-out.
    HttpsReply silent = drop_after(0);
    silent.stall = 10s;
    const std::string real_digest = artifact_for(model_bytes(file_size)).sha256;
    const std::string wrong_digest(64, 'a');
    // Many cases below fill these fields by position, so a new field belongs at the end; one put
    // in the middle would shift the values after it. The cases that skip fields name them instead.
    struct Case {
        const char *name;
        // Replies for the first requests, in order. When it is empty, the first request already
        // gets every_request or, without that, an ordinary reply.
        std::vector<HttpsReply> script = {};
        std::optional<HttpsReply> every_request = std::nullopt;
        ModelPrepareErrorKind kind;
        std::string message; // "{dest}" stands for the destination path
        // Set where the message ends in text that is not fixed, such as a count of received bytes
        // or the transport's own error. Only the beginning is compared then.
        bool prefix_only = false;
        // Left empty where timing decides the number of requests, as in the deadline case.
        std::optional<std::size_t> requests = std::nullopt;
        // A flag, unlike the string of the same name outside the struct. When it is set, the
        // server still sends the right bytes and the artifact expects the wrong digest.
        bool wrong_digest = false;
        std::chrono::milliseconds io_timeout = 5s;
        std::chrono::milliseconds deadline = 1800s;
        // Added to the true size in the manifest.
        std::uint64_t manifest_extra = 0;
    };
    // Without a Content-Length the client cannot compare sizes up front. A body of the wrong size
    // is then noticed only when it has ended, which is why these cases expect other messages than
    // those with a length.
    auto without_length = [](HttpsReply r) {
        r.omit_length = true;
        return r;
    };
    // Seven requests in the cases without progress are the first one plus six retries. Replies
    // that contradict the request or the manifest are fatal at once, so they stop after the
    // request that showed the contradiction. The deadline case has 300 ms per request and 700 ms
    // in all; seven requests would need at least 2100 ms, so the deadline ends it before the
    // retries run out.
    const Case cases[] = {
        {"200 for a resumed request",
         {drop_after(1000), reply(Kind::IgnoreRange)},
         {},
         ModelPrepareErrorKind::Fatal,
         "server did not honor resume range at byte 1000 (HTTP 200)",
         false,
         2},
        {"Content-Range for another start",
         {reply(Kind::WrongContentRange)},
         {},
         ModelPrepareErrorKind::Fatal,
         "server returned unexpected Content-Range for {dest}: expected bytes 0-1199999/1200000, "
         "got bytes 1-1199999/1200000",
         false,
         1},
        {"unreadable Content-Range",
         {reply(Kind::MalformedContentRange)},
         {},
         ModelPrepareErrorKind::Fatal,
         "range response omitted a valid Content-Range",
         false,
         1},
        {"Content-Length off by one",
         {reply(Kind::WrongContentLength)},
         {},
         ModelPrepareErrorKind::Fatal,
         "server range size mismatch for {dest}: expected 1200000, server 1200001",
         false,
         1},
        {"body past the manifest size",
         {reply(Kind::Overlong)},
         {},
         ModelPrepareErrorKind::Fatal,
         "model exceeded manifest size: received at least ",
         true,
         1},
        {"not found",
         {},
         reply(Kind::NotFound),
         ModelPrepareErrorKind::Fatal,
         "The requested URL returned error: 404",
         false,
         1},
        {"server error",
         {},
         reply(Kind::ServerError),
         ModelPrepareErrorKind::Fatal,
         "The requested URL returned error: 500",
         false,
         1},
        {"no bytes seven times",
         {},
         drop_after(0),
         ModelPrepareErrorKind::NoProgress,
         "model body made no progress after 6 attempts: ",
         true,
         7},
        {"damaged bytes",
         {},
         {},
         ModelPrepareErrorKind::Fatal,
         "model sha256 mismatch: got " + real_digest + ", expected " + wrong_digest,
         false,
         1,
         true},
        {.name = "whole file of another size than the manifest",
         .script = {reply(Kind::IgnoreRange)},
         .kind = ModelPrepareErrorKind::Fatal,
         .message = "server size mismatch for {dest}: manifest 1200001, server 1200000",
         .requests = 1,
         .manifest_extra = 1},
        {.name = "whole file without a length, shorter than the manifest",
         .script = {without_length(reply(Kind::IgnoreRange))},
         .kind = ModelPrepareErrorKind::Fatal,
         .message = "model size mismatch without resume support: got 1200000, expected 1200001",
         .requests = 1,
         .manifest_extra = 1},
        {.name = "empty bodies seven times",
         .every_request = without_length(drop_after(0)),
         .kind = ModelPrepareErrorKind::NoProgress,
         .message = "model body ended without progress after 6 attempts",
         .requests = 7},
        {.name = "redirect",
         .every_request = reply(Kind::Redirect),
         .kind = ModelPrepareErrorKind::Fatal,
         .message = "server did not honor resume range at byte 0 (HTTP 302)",
         .requests = 1},
        {"transfer deadline",
         {},
         silent,
         ModelPrepareErrorKind::NoProgress,
         "model transfer timed out after 700ms",
         false,
         std::nullopt,
         false,
         300ms,
         700ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.server->script(c.script);
        if (c.every_request)
            rig.server->set_default_reply(*c.every_request);
        if (c.wrong_digest)
            rig.artifact.sha256 = wrong_digest;
        // One extra byte makes the manifest expect 1'200'001 while the server still has 1'200'000.
        // The digest stays that of the real contents, but the size check fails first.
        rig.artifact.size += c.manifest_extra;
        rig.policy.io_timeout = c.io_timeout;
        rig.policy.deadline = c.deadline;
        auto result = rig.download();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
        std::string expected = c.message;
        // The destination lies in a temporary directory that exists only now, so the case table
        // uses a placeholder. Its length is the 6 passed to replace, and only the first one in a
        // message is filled in.
        if (auto at = expected.find("{dest}"); at != std::string::npos)
            expected.replace(at, 6, rig.destination().string());
        if (c.prefix_only) {
            EXPECT_TRUE(result.error().message().starts_with(expected)) << result.error().message();
        } else {
            EXPECT_EQ(result.error().message(), expected);
        }
        if (c.requests) {
            EXPECT_EQ(rig.server->requests().size(), *c.requests);
        }
        // Holds for the cases that received bytes too: the 1000 bytes taken before an ignored
        // range are thrown away with the rest.
        EXPECT_TRUE(entries(rig.dir.path()).empty());
    }
}

TEST(ModelDownloadHttpsRig, RequestsThatNeverReachAServer) {
    {
        // Offline: given up after one attempt, in words the user can act on.
        SCOPED_TRACE("connection refused");
        Rig rig;
        // Stopping the server leaves its address in the Rig, so the request goes to a port where
        // nothing listens any more.
        rig.server->stop();
        auto result = rig.download();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ModelPrepareErrorKind::Unreachable);
        EXPECT_TRUE(result.error().message().starts_with("could not reach the model server: "))
            << result.error().message();
        EXPECT_EQ(result.error().user_text(),
                  "Quillsong could not reach the model server; check the connection.");
        EXPECT_TRUE(entries(rig.dir.path()).empty());
    }
    {
        SCOPED_TRACE("every TLS handshake cut off");
        Rig rig;
        // Far more than the downloader will try, so no handshake succeeds. The seven connections
        // below are the first attempt and six retries; the message speaks of the request, not of
        // the body, because no reply ever began.
        rig.server->drop_handshakes(100);
        auto result = rig.download();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ModelPrepareErrorKind::NoProgress);
        EXPECT_TRUE(result.error().message().starts_with(
            "model request made no progress after 6 attempts: "))
            << result.error().message();
        EXPECT_EQ(rig.server->connections(), 7u);
        EXPECT_TRUE(entries(rig.dir.path()).empty());
    }
    {
        SCOPED_TRACE("plain http address");
        Rig rig;
        // Called directly because Rig::download() takes its address from url(), which is an https
        // one. Zero connections show that the scheme is refused before anything goes out, not
        // after a failed handshake.
        auto result = download_model_file(
            rig.policy, "http://127.0.0.1:" + std::to_string(rig.server->port()) + "/m/model.onnx",
            rig.destination(), rig.artifact, CancelSignal(), {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ModelPrepareErrorKind::Fatal);
        EXPECT_EQ(rig.server->connections(), 0u);
        EXPECT_TRUE(entries(rig.dir.path()).empty());
    }
    {
        SCOPED_TRACE("certificate from an unknown authority");
        Rig rig;
        rig.policy.ca_file.clear(); // the system's trust store does not know the test authority
        auto result = rig.download();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ModelPrepareErrorKind::Fatal);
        // Requests are checked here and not connections: the TCP connection has to open before the
        // certificate can be seen and refused.
        EXPECT_TRUE(rig.server->requests().empty());
        EXPECT_TRUE(entries(rig.dir.path()).empty());
    }
}

TEST(ModelDownloadHttpsRig, ProgressRunsFromZeroToTheSize) {
    Rig rig;
    HttpsReply drip;
    drip.drip_bytes = 32 * 1024;
    drip.drip_pause = 10ms;
    // The first request delivers 300'000 bytes and breaks off. The remaining 900'000 come in 28
    // pieces of at most 32 KiB with pauses of 10 ms, which leaves time for reports between the
    // first and the last.
    rig.server->script({drop_after(300'000), drip});
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
    auto result = rig.download(
        CancelSignal(), [&](std::uint64_t done, auto total) { reports.emplace_back(done, total); });
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front().first, 0u);
    EXPECT_EQ(reports.back().first, file_size);
    // The figure counts bytes of the whole file across requests, so resuming at 300'000 must not
    // let it fall back to zero. The total is known from the manifest in each report, the first one
    // included.
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, file_size);
        if (i > 0) {
            EXPECT_GE(reports[i].first, reports[i - 1].first);
        }
    }
}

// Bytes that arrive in one burst right before the server falls silent are shown before the
// next request, not only once more bytes come.
TEST(ModelDownloadHttpsRig, ProgressCountsTheBytesOfARequestThatBrokeOff) {
    Rig rig;
    constexpr std::size_t burst = 300'000;
    // The server sends the burst and then holds back the rest until release_hold(). The client
    // sees silence and cuts the request off after its 500 ms time-out.
    rig.server->hold_at("/m/model.onnx", burst);
    rig.policy.io_timeout = 500ms;
    std::mutex mutex;
    std::condition_variable reported;
    bool burst_shown = false;
    // Keeps the server held until the burst was reported. If that report never comes, the wait
    // ends after 10 s, the hold is released all the same, and the test fails at its last check
    // instead of hanging.
    std::thread releaser([&] {
        std::unique_lock lock(mutex);
        // The predicate is tested before waiting, so a report that arrived before this thread got
        // the lock is not missed.
        reported.wait_for(lock, 10s, [&] { return burst_shown; });
        rig.server->release_hold();
    });
    auto result = rig.download(CancelSignal(), [&](std::uint64_t done, auto) {
        std::lock_guard lock(mutex);
        // Only the exact figure counts. A report that jumps past 300'000 after the next request
        // has brought more bytes would not show that the burst itself was displayed.
        burst_shown = burst_shown || done == burst;
        reported.notify_all();
    });
    // Joined before the assertion, because that may leave the test early and destroying a joinable
    // std::thread ends the whole program.
    releaser.join();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(burst_shown) << "the figure stayed where it was before the burst";
}

// A cancelled transfer (the user quit) stops within the request it is in and keeps the bytes it
// received for the next attempt, which resumes after them; nothing gets the final name before.
TEST(ModelDownloadHttpsRig, CancelMidTransferKeepsTheBytesForTheNextAttempt) {
    Rig rig;
    HttpsReply drip;
    drip.drip_bytes = 16 * 1024;
    drip.drip_pause = 20ms;
    // About 74 pieces with pauses of 20 ms, so roughly one and a half seconds. That leaves plenty
    // of file to come when the first bytes are reported.
    rig.server->script({drip});
    CancelSignal cancel;
    std::uint64_t seen = 0;
    std::vector<std::string> during;
    auto result = rig.download(cancel, [&](std::uint64_t done, auto) {
        // Acts only on the first report with bytes in it, so later reports cannot overwrite what
        // was noted at the moment of cancelling.
        if (done > 0 && !cancel.is_cancelled()) {
            seen = done;
            during = entries(rig.dir.path());
            cancel.cancel();
        }
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ModelPrepareErrorKind::Cancelled);
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, file_size);
    const std::string part_name = "model.onnx.resume-" + rig.artifact.sha256;
    EXPECT_EQ(during, std::vector<std::string>{part_name});
    EXPECT_EQ(rig.server->requests().size(), 1u);
    ASSERT_EQ(entries(rig.dir.path()), std::vector<std::string>{part_name});
    const auto kept = read_file(rig.dir / part_name);
    // Not equality: bytes may still reach the file between the report and the moment the transfer
    // notices the signal.
    EXPECT_GE(kept.size(), seen);
    EXPECT_TRUE(kept == rig.contents.substr(0, kept.size()));

    // Uses a fresh signal, since the first one stays cancelled. The script is used up, so the
    // ordinary reply serves the rest of the file.
    auto resumed = rig.download();
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(rig.ranges(), (std::vector<std::string>{range_from(0), range_from(kept.size())}));
    EXPECT_TRUE(read_file(rig.destination()) == rig.contents);
    EXPECT_EQ(entries(rig.dir.path()), std::vector<std::string>{"model.onnx"});
}

// A transfer slower than the deadline allows: each attempt ends with the deadline, keeps what
// it received, and the next one asks only for the rest, until together they deliver the file.
// A server failure after bytes arrived keeps them too; only a failure that casts doubt on the
// bytes throws them away.
TEST(ModelDownloadHttpsRig, AttemptsCutByTheDeadlineResumeWhereTheLastStopped) {
    Rig rig;
    // At most 16 KiB per 40 ms: the file takes at least three seconds, an attempt 800 ms.
    HttpsReply drip;
    drip.drip_bytes = 16 * 1024;
    drip.drip_pause = 40ms;
    rig.server->set_default_reply(drip);
    rig.policy.deadline = 800ms;
    const fs::path part = rig.dir / ("model.onnx.resume-" + rig.artifact.sha256);
    std::vector<std::size_t> starts;
    std::size_t failed = 0;
    // At 16 KiB per 40 ms an attempt of 800 ms brings about 20 pieces, or 327'680 bytes, so around
    // four attempts are enough. The bound of 40 only keeps a transfer that stops advancing from
    // looping forever.
    for (int attempt = 0; attempt < 40; ++attempt) {
        // Read before the attempt, because the attempt itself makes the part file grow or, when it
        // succeeds, removes it.
        starts.push_back(fs::exists(part) ? fs::file_size(part) : 0);
        const std::size_t requests_before = rig.server->requests().size();
        auto result = rig.download();
        // Each attempt's first request starts where the part file ended.
        ASSERT_GT(rig.server->requests().size(), requests_before);
        EXPECT_EQ(rig.server->requests()[requests_before].range, range_from(starts.back()));
        if (result)
            break;
        ++failed;
        EXPECT_EQ(result.error().kind(), ModelPrepareErrorKind::NoProgress);
        EXPECT_EQ(result.error().message(), "model transfer timed out after 800ms");
        ASSERT_TRUE(fs::exists(part));
        // Strictly greater, so each failed attempt has to bring the file closer to its end.
        EXPECT_GT(fs::file_size(part), starts.back());
    }
    EXPECT_GE(failed, 2u);
    EXPECT_TRUE(read_file(rig.destination()) == rig.contents);
    EXPECT_EQ(entries(rig.dir.path()), std::vector<std::string>{"model.onnx"});

    // Both cases receive 300'000 bytes first and then fail fatally. A 404 says nothing against
    // those bytes, so they stay; a full reply to a range request leaves it open whether they
    // belong to the same file, so they go.
    struct Case {
        const char *name;
        HttpsReply after_drop;
        bool kept;
    };
    HttpsReply not_found;
    not_found.kind = Kind::NotFound;
    HttpsReply ignore_range;
    ignore_range.kind = Kind::IgnoreRange;
    const Case cases[] = {
        {"not found", not_found, true},
        {"range ignored", ignore_range, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig again;
        again.server->script({drop_after(300'000)});
        again.server->set_default_reply(c.after_drop);
        auto result = again.download();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ModelPrepareErrorKind::Fatal);
        const std::string part_name = "model.onnx.resume-" + again.artifact.sha256;
        EXPECT_EQ(entries(again.dir.path()),
                  c.kept ? std::vector<std::string>{part_name} : std::vector<std::string>{});
    }
}

TEST(ModelDownloadHttpsRig, CancelInterruptsTheRetryPause) {
    Rig rig;
    rig.server->set_default_reply(drop_after(0));
    // Much longer than the 20 s the test allows after cancelling, so a pause that ignored the
    // signal could not pass.
    rig.policy.retry_backoff = 60s;
    CancelSignal cancel;
    // Written by the worker and read only after the join, so it needs no lock.
    ModelResult<void> result;
    auto worker = spawn_thread("download", [&] { result = rig.download(cancel); });
    ASSERT_TRUE(worker);
    // Waits for the first request, or stops early when the worker has already ended, so that a
    // download failing at once does not loop here forever.
    while (rig.server->requests().empty() && !worker->wait_for(10ms)) {
    }
    // Gives the client time to notice the broken reply and enter its pause before the signal is
    // raised.
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
    // Far less than the pause: the wait must end when the signal is raised.
    ASSERT_TRUE(worker->wait_for(20s));
    EXPECT_FALSE(worker->join());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ModelPrepareErrorKind::Cancelled);
    EXPECT_EQ(rig.server->requests().size(), 1u);
    // Unlike a transfer cancelled midway, this one received no bytes, so there is no part file to
    // keep.
    EXPECT_TRUE(entries(rig.dir.path()).empty());
}

// What model preparation does for one model: take the directory lock, check every file of the
// manifest's entry for the model in order, and download those that are not valid. Returns the
// names downloaded.
ModelResult<std::vector<std::string>> install(const fs::path &root, const ModelManifest &manifest,
                                              std::string_view model_id,
                                              const std::string &base_url,
                                              const ModelDownloadPolicy &policy) {
    const CancelSignal cancel;
    auto dir = model_directory(root, model_id);
    if (!dir)
        return fail(ModelPrepareError::fatal(dir.error()));
    // Not used again by name, but it must live until the function returns. The checks and the
    // downloads happen under it, so a second installer that had to wait finds finished files when
    // it scans.
    auto lock = TRY(lock_model_directory(*dir, cancel));
    std::vector<std::string> downloaded;
    for (const auto &[name, artifact] : manifest.models().at(std::string(model_id))) {
        // A true result means the file is already in place and matches its manifest entry. The
        // first error, here or in the download, ends the install; files finished before it stay on
        // disk and are skipped next time.
        if (TRY(scan_model_directory(*dir / name, artifact, cancel)))
            continue;
        TRY(download_model_file(policy, model_file_url(base_url, model_id, name), *dir / name,
                                artifact, cancel, {}));
        downloaded.push_back(name);
    }
    return downloaded;
}

// Writes the manifest as JSON text and sends it through the real parser, so the tests use the same
// way in as a manifest file. Names are inserted without escaping and must not contain quotes or
// backslashes. Doubled braces in the format strings stand for single ones.
ModelManifest manifest_of(std::string_view model_id,
                          const std::vector<std::pair<std::string, std::string>> &files) {
    std::string json = fmt::format("{{\n  \"{}\": {{", model_id);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Artifact artifact = artifact_for(files[i].second);
        json += fmt::format("{}\n    \"{}\": {{\"sha256\": \"{}\", \"size\": {}}}",
                            i == 0 ? "" : ",", files[i].first, artifact.sha256, artifact.size);
    }
    json += "\n  }\n}";
    auto parsed = ModelManifest::parse(json);
    if (!parsed)
        throw std::runtime_error(parsed.error());
    return std::move(*parsed);
}

// Several small files from an injected manifest: a broken-off download resumes, a byte damaged
// in transit is caught by the digest and never gets the final name, and the next attempt
// downloads only what is still missing.
TEST(ModelInstallHttpsRig, DamagedBytesNeverGetTheFinalNameAndTheNextAttemptResumes) {
    Rig rig;
    // The second file drops its first 1000 bytes because generated contents share their beginning;
    // without that it would be a plain prefix of the first. It is 199'000 bytes long, hence the
    // range "bytes=0-198999" below.
    const std::vector<std::pair<std::string, std::string>> files{
        {"encoder.onnx", model_bytes(300'000)},
        {"model.int8.onnx", model_bytes(200'000).substr(1000)},
        {"tokens.txt", std::string(5000, 't')},
    };
    for (const auto &[name, contents] : files)
        rig.server->add_file("/tiny/" + name, contents);
    const ModelManifest manifest = manifest_of("tiny", files);
    HttpsReply damaged;
    // Inside the 199'000 bytes of the second file, so the length is right and only the digest can
    // reveal the damage.
    damaged.corrupt_at = 150'000;
    // The manifest map is ordered by name: encoder.onnx, model.int8.onnx, tokens.txt.
    rig.server->script({drop_after(120'000), HttpsReply{}, damaged});

    auto first = install(rig.dir.path(), manifest, "tiny", rig.server->base_url(), rig.policy);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ModelPrepareErrorKind::Fatal);
    EXPECT_TRUE(first.error().message().starts_with("model sha256 mismatch: got "))
        << first.error().message();
    const fs::path model_dir = rig.dir / "models" / "tiny";
    EXPECT_EQ(entries(model_dir), (std::vector<std::string>{".install.lock", "encoder.onnx"}));
    EXPECT_TRUE(read_file(model_dir / "encoder.onnx") == files[0].second);
    // Two requests for the first file, which broke off at 120'000, and one for the damaged one.
    // The install stops there, so tokens.txt is not requested yet.
    EXPECT_EQ(rig.ranges(), (std::vector<std::string>{"bytes=0-299999", "bytes=120000-299999",
                                                      "bytes=0-198999"}));

    auto second = install(rig.dir.path(), manifest, "tiny", rig.server->base_url(), rig.policy);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, (std::vector<std::string>{"model.int8.onnx", "tokens.txt"}));
    EXPECT_EQ(entries(model_dir), (std::vector<std::string>{".install.lock", "encoder.onnx",
                                                            "model.int8.onnx", "tokens.txt"}));
    for (const auto &[name, contents] : files)
        EXPECT_TRUE(read_file(model_dir / name) == contents) << name;
    // Three requests from the first install and two from the second. The valid encoder.onnx is not
    // fetched again, and the damaged file starts over from its first byte.
    EXPECT_EQ(rig.server->requests().size(), 5u);
}

// A read from a pipe may return fewer bytes than asked for, so it goes on until the size is
// reached. The end of the pipe and an error both give false, and the buffer may then be partly
// filled.
bool read_exact(int fd, void *data, std::size_t size) {
    auto *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

TEST(ModelInstallHttpsRig, InstallInAnotherProcessHoldsOffThisOne) {
    TempDir root;
    // Pipes survive the fork, so both processes hold both ends until they close the ones they do
    // not use. Only then does a reader see the end of the pipe when the other process is gone.
    int to_child[2];
    int to_parent[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
    // Forked before any thread starts, so the child is a clean single-threaded copy.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path, so neither the destructors of its copied
    // objects, root among them, nor the rest of the test program run in it. Exit codes tell the
    // step that failed: 3 setup, 4 directory, 5 lock, 6 signal to the parent, 1 download.
    if (child == 0) {
        ::close(to_child[1]);
        ::close(to_parent[0]);
        char setup[4096] = {};
        std::uint32_t length = 0;
        // The message is a 32-bit length followed by that many bytes. A length that would fill or
        // exceed the buffer is refused before anything is read into it.
        if (!read_exact(to_child[0], &length, sizeof length) || length >= sizeof setup ||
            !read_exact(to_child[0], setup, length))
            ::_exit(3);
        const std::string text(setup, length);
        // The text is the address, a newline and the path of the authority file. The server starts
        // only after the fork, so the child cannot know either of them beforehand.
        const auto newline = text.find('\n');
        ModelDownloadPolicy policy;
        policy.ca_file = text.substr(newline + 1);
        const std::string contents = model_bytes(file_size);
        const CancelSignal cancel;
        auto dir = model_directory(root.path(), "m");
        if (!dir)
            ::_exit(4);
        auto lock = lock_model_directory(*dir, cancel);
        if (!lock)
            ::_exit(5);
        const char locked = 'L';
        // Sent only once the lock is held. The parent starts its own install after this byte, so
        // the child is certain to be first.
        if (::write(to_parent[1], &locked, 1) != 1)
            ::_exit(6);
        auto downloaded = download_model_file(policy, text.substr(0, newline), *dir / "model.onnx",
                                              artifact_for(contents), cancel, {});
        ::_exit(downloaded ? 0 : 1);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);

    // Built after the fork because it starts the server.
    Rig rig;
    HttpsReply drip;
    drip.drip_bytes = 64 * 1024;
    drip.drip_pause = 20ms;
    // About 19 pieces with pauses of 20 ms, so the child is still downloading when the parent asks
    // for the lock.
    rig.server->set_default_reply(drip);
    const std::string setup = rig.url() + "\n" + rig.policy.ca_file;
    const auto length = static_cast<std::uint32_t>(setup.size());
    ASSERT_EQ(::write(to_child[1], &length, sizeof length), static_cast<ssize_t>(sizeof length));
    ASSERT_EQ(::write(to_child[1], setup.data(), setup.size()), static_cast<ssize_t>(setup.size()));
    char locked = 0;
    // If the child fails before it has the lock, its end of the pipe closes and this read returns
    // false instead of waiting forever.
    ASSERT_TRUE(read_exact(to_parent[0], &locked, 1));

    // The child holds the lock and is downloading: this install waits, then finds the file in
    // place and downloads nothing.
    auto installed = install(root.path(), manifest_of("m", {{"model.onnx", rig.contents}}), "m",
                             rig.server->base_url(), rig.policy);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_TRUE(installed->empty());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The single request is the child's. A second one would mean that this install did not wait,
    // or did not accept the finished file.
    EXPECT_EQ(rig.server->requests().size(), 1u);
    EXPECT_TRUE(read_file(root / "models/m/model.onnx") == rig.contents);
    EXPECT_EQ(entries(root / "models/m"),
              (std::vector<std::string>{".install.lock", "model.onnx"}));
    ::close(to_child[1]);
    ::close(to_parent[0]);
}

// A process killed in the middle of a transfer leaves its part file behind; the install after
// the restart keeps it through the clean-up and asks only for the rest.
TEST(ModelInstallHttpsRig, TransferOfAKilledProcessResumesAfterRestart) {
    TempDir root;
    int to_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    // Forked before any thread starts, so the child is a clean single-threaded copy.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(to_child[1]);
        // Takes the same setup message as the child in the test above. No signal goes back,
        // because the parent follows the progress through the size of the part file.
        char setup[4096] = {};
        std::uint32_t length = 0;
        if (!read_exact(to_child[0], &length, sizeof length) || length >= sizeof setup ||
            !read_exact(to_child[0], setup, length))
            ::_exit(3);
        const std::string text(setup, length);
        const auto newline = text.find('\n');
        ModelDownloadPolicy policy;
        policy.ca_file = text.substr(newline + 1);
        const CancelSignal cancel;
        auto dir = model_directory(root.path(), "m");
        if (!dir)
            ::_exit(4);
        auto lock = lock_model_directory(*dir, cancel);
        if (!lock)
            ::_exit(5);
        auto downloaded = download_model_file(policy, text.substr(0, newline), *dir / "model.onnx",
                                              artifact_for(model_bytes(file_size)), cancel, {});
        ::_exit(downloaded ? 0 : 1);
    }
    ::close(to_child[0]);

    Rig rig;
    HttpsReply drip;
    drip.drip_bytes = 16 * 1024;
    drip.drip_pause = 50ms;
    // About 74 pieces with pauses of 50 ms, more than three seconds in all. The part file passes
    // 100'000 bytes with the seventh piece, which leaves a wide window for the kill.
    rig.server->set_default_reply(drip);
    const std::string setup = rig.url() + "\n" + rig.policy.ca_file;
    const auto length = static_cast<std::uint32_t>(setup.size());
    ASSERT_EQ(::write(to_child[1], &length, sizeof length), static_cast<ssize_t>(sizeof length));
    ASSERT_EQ(::write(to_child[1], setup.data(), setup.size()), static_cast<ssize_t>(setup.size()));
    ::close(to_child[1]);

    const fs::path part = root / "models/m" / ("model.onnx.resume-" + rig.artifact.sha256);
    // Bounds the polling. If the child never gets that far, the checks after the kill fail instead
    // of the loop running on.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!(fs::exists(part) && fs::file_size(part) >= 100'000) &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaped before the part file is measured, so that it can no longer grow. The status also
    // proves that the signal ended the child and that it had not finished by itself.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(fs::exists(part));
    const std::size_t left = fs::file_size(part);
    ASSERT_GE(left, 100'000u);
    ASSERT_LT(left, file_size);

    // The slow reply was needed only to catch the child midway; the rest may come at full speed.
    rig.server->set_default_reply(HttpsReply{});
    const std::size_t before = rig.server->requests().size();
    // This also needs the lock of the killed process to be gone, since install() takes the same
    // one before it looks at any file.
    auto installed = install(root.path(), manifest_of("m", {{"model.onnx", rig.contents}}), "m",
                             rig.server->base_url(), rig.policy);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, std::vector<std::string>{"model.onnx"});
    ASSERT_EQ(rig.server->requests().size(), before + 1);
    // The part file's size alone decides where to resume, so the new request must start exactly at
    // the length measured after the kill.
    EXPECT_EQ(rig.server->requests()[before].range, range_from(left));
    EXPECT_TRUE(read_file(root / "models/m/model.onnx") == rig.contents);
    EXPECT_EQ(entries(root / "models/m"),
              (std::vector<std::string>{".install.lock", "model.onnx"}));
}

TEST(ModelDownload, RefusesBadInputBeforeAnyRequest) {
    TempDir dir;
    const Artifact artifact{std::string(64, 'a'), 10};
    // No server is started for this test. The expected messages are about the input or the part
    // file, so an attempt to connect would show up as a different error.
    const std::string url = "https://127.0.0.1:9/m/model.onnx";
    struct Case {
        const char *name;
        Artifact artifact;
        std::chrono::milliseconds io_timeout;
        std::chrono::milliseconds deadline;
        std::optional<int> open_error;
        std::string expected;
    };
    const Case cases[] = {
        {"zero-byte artifact", Artifact{std::string(64, '0'), 0}, 5s, 1800s, std::nullopt,
         "model manifest declared a zero-byte artifact"},
        {"zero time-out", artifact, 0s, 1800s, std::nullopt,
         "model download timeout must be non-zero"},
        {"zero deadline", artifact, 5s, 0s, std::nullopt,
         "model download timeout must be non-zero"},
        {"part file cannot be created", artifact, 5s, 1800s, EACCES,
         "Permission denied (os error 13)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int opens = 0;
        // Lets a chosen system call fail without touching real permissions. Only the opening of a
        // part file is affected, and only in the case that sets open_error; an empty result lets
        // the call go ahead.
        sys::ScopedFaultHook hook(
            [&](sys::Call call, std::string_view subject) -> std::optional<sys::Fault> {
                if (call == sys::Call::Open && c.open_error &&
                    subject.find(".resume-") != std::string_view::npos) {
                    ++opens;
                    return sys::Fault{*c.open_error, {}};
                }
                return std::nullopt;
            });
        ModelDownloadPolicy policy;
        policy.io_timeout = c.io_timeout;
        policy.deadline = c.deadline;
        auto result =
            download_model_file(policy, url, dir / "model.onnx", c.artifact, CancelSignal(), {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ModelPrepareErrorKind::Fatal);
        EXPECT_EQ(result.error().message(), c.expected);
        // Exactly one open in the failing case: the error is reported at once and not retried.
        EXPECT_EQ(opens, c.open_error ? 1 : 0);
        EXPECT_TRUE(entries(dir.path()).empty());
    }
    // The empty listing below shows that the refusal comes before the directory m is created.
    const auto unknown =
        download_model_file(ModelDownloadPolicy{}, url, dir / "m" / "model.onnx",
                            Artifact{std::string(64, '0'), 10}, CancelSignal(), {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ModelPrepareErrorKind::Unavailable);
    EXPECT_EQ(unknown.error().message(),
              "this build cannot install model m: the checksum of model.onnx is not known");
    EXPECT_TRUE(entries(dir.path()).empty());

    CancelSignal cancelled;
    cancelled.cancel();
    // The signal was raised before the call, so the result must be Cancelled and not a failure to
    // reach the address.
    auto result = download_model_file(ModelDownloadPolicy{}, url, dir / "model.onnx", artifact,
                                      cancelled, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ModelPrepareErrorKind::Cancelled);
    // Whole seconds are printed in seconds and shorter times in milliseconds, although both
    // arguments may be passed as milliseconds. The time-out messages expected above, such as
    // "after 700ms", use the same form.
    EXPECT_EQ(format_download_duration(1800s), "1800s");
    EXPECT_EQ(format_download_duration(300ms), "300ms");
}

} // namespace
