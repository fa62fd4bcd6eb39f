/*
 * Drives the resumable update download against a local HTTPS server, and checks the parsing of
 * range and length headers by itself. A Rig serves a generated image and opens the destination
 * file; a test scripts broken or slow replies, runs the download, and compares its result with the
 * bytes on disk and the requests the server recorded. Progress and the quit flag pass through the
 * shared state, which some tests use from one thread while the download runs on another.
 */
#include "app/update/update_download.h"

#include "app/models/http_ranges.h"
#include "app/models/sha256.h"
#include "core/sys.h"
#include "core/thread.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace quillsong;
using quillsong::testing::HttpsReply;
using quillsong::testing::HttpsTestServer;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using namespace std::chrono_literals;
using Kind = HttpsReply::Kind;
using Clock = std::chrono::steady_clock;

namespace {

// Fills the image from a fixed seed, so the same size gives the same bytes on each run. Varied
// content lets a piece that is repeated, lost or written at the wrong offset show up in the
// comparison and the digest.
std::string image_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 2024;
    for (char &c : bytes) {
        // Unsigned arithmetic wraps at 32 bits, which serves as the generator's modulus.
        x = x * 1664525u + 1013904223u;
        // Uses the top byte, because the low bits of such a generator repeat quickly; the lowest
        // one merely alternates.
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

std::string digest_of(const std::string &bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.finish_hex();
}

// The server with one image, a destination file and the shared state the download reports to.
struct Rig {
    // The limit applies to a single request, while the deadline for the whole transfer is in the
    // policy. A setup step that fails throws, since ASSERT cannot be used in a constructor.
    explicit Rig(std::size_t size = 1'200'000,
                 std::chrono::milliseconds limit = update_request_limit)
        : contents(image_bytes(size)), sha256(digest_of(contents)) {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        auto started = HttpsTestServer::start();
        if (!started)
            throw std::runtime_error(started.error());
        server = std::move(*started);
        server->add_file("/Quillsong-1.3.0.tar.xz", contents);
        auto made = make_update_client(server->ca_file().string(), limit);
        if (!made)
            throw std::runtime_error(made.error());
        client.emplace(std::move(*made));
        // O_EXCL insists on a new file, so a test starts with nothing written. The descriptor is
        // for writing only; the tests read the result back through the path.
        auto opened = sys::open((dir / "image").string(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!opened)
            throw std::runtime_error(opened.error().display());
        file = std::move(*opened);
    }

    // The size handed over is always the true one; a test can vary the expected digest alone.
    Result<std::string, std::string> download(const std::string &expected) {
        return download_update_resumable(shared, policy, *client,
                                         server->base_url() + "/Quillsong-1.3.0.tar.xz",
                                         contents.size(), expected, file);
    }
    Result<std::string, std::string> download() { return download(sha256); }

    std::string written() const { return read_file(dir / "image"); }

    // Declared first and so destroyed last: the file is closed before its directory goes away.
    TempDir dir;
    // Must stay above sha256, because members are initialized in order of declaration and the
    // digest is computed from these bytes.
    std::string contents;
    std::string sha256;
    std::unique_ptr<HttpsTestServer> server;
    std::optional<HttpsClient> client;
    sys::Fd file;
    AppShared shared{Config{}};
    UpdateDownloadPolicy policy;
};

HttpsReply reply(Kind kind) {
    HttpsReply r;
    r.kind = kind;
    return r;
}
// The body breaks off after this many bytes. With a Content-Length the client can tell that it is
// incomplete; with the length omitted, the early end looks like a complete body, which takes a
// different error path.
HttpsReply drop_after(std::size_t bytes, bool omit_length = false) {
    HttpsReply r;
    r.drop_after = bytes;
    r.omit_length = omit_length;
    return r;
}

// Both downloads read the headers as runs of digits; only the model download accepts a "+".
TEST(HttpRangeHeaders, NumbersAreDigitsWithTheCallersSignRule) {
    struct Case {
        const char *range;
        std::optional<ContentRange> plus_allowed;
        std::optional<ContentRange> digits_only;
    };
    // The end is inclusive: bytes 0 to 9 are all ten of ten.
    const ContentRange whole{0, 9, 10};
    // A plus sign in any of the three numbers is what separates the two rules. Both refuse spaces,
    // tabs, minus signs, an end before the start, and an unknown total. "0-10/10" fails because
    // the last valid position is 9.
    const std::vector<Case> cases = {
        {"bytes 0-9/10", whole, whole},
        {"bytes +0-9/10", whole, std::nullopt},
        {"bytes 0-+9/10", whole, std::nullopt},
        {"bytes 0-9/+10", whole, std::nullopt},
        {"bytes 0 -9/10", std::nullopt, std::nullopt},
        {"bytes 0-9/10\t", std::nullopt, std::nullopt},
        {"bytes -0-9/10", std::nullopt, std::nullopt},
        {"bytes 5-4/10", std::nullopt, std::nullopt},
        {"bytes 0-10/10", std::nullopt, std::nullopt},
        {"bytes 0-9/*", std::nullopt, std::nullopt},
    };
    const auto same = [](const std::optional<ContentRange> &a,
                         const std::optional<ContentRange> &b) {
        // Either both are empty or all three fields agree; the test of a keeps the fields from
        // being read when there are none.
        return a.has_value() == b.has_value() &&
               (!a || (a->start == b->start && a->end == b->end && a->total == b->total));
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        const HttpHeaders headers{{"content-range", c.range}};
        EXPECT_TRUE(same(content_range(headers, HeaderNumberSign::PlusAllowed), c.plus_allowed));
        EXPECT_TRUE(same(content_range(headers, HeaderNumberSign::DigitsOnly), c.digits_only));
    }

    struct LengthCase {
        const char *length;
        std::optional<std::uint64_t> plus_allowed;
        std::optional<std::uint64_t> digits_only;
    };
    // The same split as for ranges: "+42" is read as 42 or refused, depending on the caller, and
    // an empty value is no number under either rule.
    for (const auto &c : std::vector<LengthCase>{{"42", 42, 42},
                                                 {"+42", 42, std::nullopt},
                                                 {"4 2", std::nullopt, std::nullopt},
                                                 {"42\t", std::nullopt, std::nullopt},
                                                 {"-42", std::nullopt, std::nullopt},
                                                 {"", std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(c.length);
        const HttpHeaders headers{{"content-length", c.length}};
        EXPECT_EQ(content_length(headers, HeaderNumberSign::PlusAllowed), c.plus_allowed);
        EXPECT_EQ(content_length(headers, HeaderNumberSign::DigitsOnly), c.digits_only);
    }
    // A missing header gives the same empty result as an unreadable one.
    EXPECT_EQ(content_length({}, HeaderNumberSign::PlusAllowed), std::nullopt);
    EXPECT_EQ(content_range({}, HeaderNumberSign::DigitsOnly).has_value(), false);
}

TEST(UpdateDownloadHttpsRig, ResponsesAreCheckedBeforeTheirBytesAreWritten) {
    constexpr std::size_t size = 1'200'000;
    struct Case {
        const char *name;
        std::vector<HttpsReply> script;
        // Empty: the download succeeds.
        std::string error;
        // The bytes in the file afterwards.
        std::size_t written;
    };
    // After 1000 bytes the next request asks for offset 1000; an answer with the whole file or
    // from byte 999 is refused, and the 1000 bytes stay. For the overlong body, 1,200,000 is 73
    // pieces of 16,384 plus 3,968, so 1,196,032 bytes remain. Six attempts in a row may bring
    // nothing and the seventh is an error. In the reset case twelve bodies are empty, but 5000
    // bytes arrive after the sixth, so the count starts over and the download succeeds.
    const std::vector<Case> cases = {
        {"server answers the whole file at offset 0", {reply(Kind::IgnoreRange)}, "", size},
        {"range ignored at an offset",
         {drop_after(1000), reply(Kind::IgnoreRange)},
         "server did not honor safe update resume at byte 1000 (HTTP 200)",
         1000},
        {"range starts one byte early",
         {drop_after(1000), reply(Kind::EarlyContentRange)},
         "server resumed the update at byte 999, expected 1000",
         1000},
        {"wrong total",
         {reply(Kind::WrongTotal)},
         fmt::format("range response total mismatch: expected {}, server {}", size, size + 1),
         0},
        {"Content-Length disagrees with the range",
         {reply(Kind::WrongContentLength)},
         fmt::format("range response size mismatch: expected {}, server {}", size, size + 1),
         0},
        {"unreadable Content-Range",
         {reply(Kind::MalformedContentRange)},
         "range response omitted a valid Content-Range",
         0},
        // The server writes the file and 1000 more bytes at once: the last piece read holds
        // both, and none of it may reach the file.
        {"body longer than the offer",
         {reply(Kind::Overlong)},
         "server sent bytes beyond the exact manifest size",
         size - size % 16384},
        {"six bodies broken off before their first byte are survived",
         {drop_after(0), drop_after(0), drop_after(0), drop_after(0), drop_after(0), drop_after(0)},
         "",
         size},
        {"a seventh in a row fails",
         {drop_after(0), drop_after(0), drop_after(0), drop_after(0), drop_after(0), drop_after(0),
          drop_after(0)},
         "update body made no progress after 6 attempts: ",
         0},
        {"bytes delivered reset the count",
         {drop_after(0), drop_after(0), drop_after(0), drop_after(0), drop_after(0), drop_after(0),
          drop_after(5000), drop_after(0), drop_after(0), drop_after(0), drop_after(0),
          drop_after(0), drop_after(0)},
         "",
         size},
        {"empty complete bodies seven times",
         {drop_after(0, true), drop_after(0, true), drop_after(0, true), drop_after(0, true),
          drop_after(0, true), drop_after(0, true), drop_after(0, true)},
         "update body ended without progress after 6 attempts",
         0},
        {"not found is final", {reply(Kind::NotFound)}, "The requested URL returned error: 404", 0},
        {"redirect is refused",
         {reply(Kind::Redirect)},
         "server did not honor safe update resume at byte 0 (HTTP 302)",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(size);
        rig.server->script(c.script);
        auto result = rig.download();
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, rig.sha256);
            // EXPECT_TRUE on the comparison keeps a failure from printing more than a megabyte of
            // binary data.
            EXPECT_TRUE(rig.written() == rig.contents);
        } else {
            ASSERT_FALSE(result.has_value());
            // Compares the beginning, because some messages end with the transport's own text.
            EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
            // The size on disk shows that the refused response added nothing to what was there
            // before.
            EXPECT_EQ(rig.written().size(), c.written);
        }
        // Even the first request carries an open range, "bytes=0-", so starting and resuming take
        // the same path. Identity encoding matters because offsets and sizes count the bytes of
        // the file, which a compressed body would not match.
        for (const auto &request : rig.server->requests()) {
            EXPECT_TRUE(request.range.starts_with("bytes=") && request.range.ends_with("-"))
                << request.range;
            EXPECT_EQ(request.accept_encoding, "identity");
        }
    }
}

TEST(UpdateDownloadHttpsRig, FailedRequestsCountTowardTheSameLimit) {
    // The server closes each of these connections without sending a response, so the failure lies
    // in the request and not in a body.
    const std::vector<HttpsReply> six(6, reply(Kind::CloseBeforeHead));
    {
        Rig rig;
        rig.server->script(six);
        auto result = rig.download();
        ASSERT_TRUE(result.has_value()) << result.error();
        // Six failures and the attempt that succeeds.
        EXPECT_EQ(rig.server->connections(), 7u);
    }
    Rig rig;
    std::vector<HttpsReply> seven = six;
    seven.push_back(reply(Kind::CloseBeforeHead));
    rig.server->script(seven);
    auto result = rig.download();
    ASSERT_FALSE(result.has_value());
    // The wording "update request" tells this apart from the "update body" error for responses
    // that began and then brought nothing.
    EXPECT_TRUE(result.error().starts_with("update request made no progress after 6 attempts: "))
        << result.error();
    // The seventh failure ends the download, with no eighth connection.
    EXPECT_EQ(rig.server->connections(), 7u);
}

// A TLS handshake that fails is final for the update: no second request.
TEST(UpdateDownloadHttpsRig, FailedHandshakeIsFinal) {
    Rig rig;
    // One handshake is dropped, so a second attempt would have gone through. The error and the
    // single connection below show that none was made.
    rig.server->drop_handshakes(1);
    auto result = rig.download();
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().starts_with("update request made no progress")) << result.error();
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(rig.server->connections(), 1u);
    EXPECT_EQ(rig.written(), "");
}

TEST(UpdateDownloadHttpsRig, DigestIsComparedIgnoringCaseOnly) {
    {
        Rig rig;
        std::string upper = rig.sha256;
        for (char &c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto result = rig.download(upper);
        ASSERT_TRUE(result.has_value()) << result.error();
        // The result is the digest as computed, not the upper-case text that was passed in.
        EXPECT_EQ(*result, rig.sha256);
    }
    Rig rig;
    // A well-formed digest that does not match, so the whole image arrives before the comparison
    // fails. The error then names both values.
    const std::string wrong(64, 'a');
    auto result = rig.download(wrong);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              fmt::format("sha256 mismatch: expected {}, got {}", wrong, rig.sha256));
}

TEST(UpdateDownloadHttpsRig, QuitDuringAStalledReadCancels) {
    // A request limit far beyond the bound below, so only noticing quit can end it in time.
    Rig rig(1'200'000, 120s);
    // The server sends 5000 bytes and then holds the connection for a minute, so the client is
    // left waiting in the middle of a body.
    HttpsReply stall = drop_after(5000);
    stall.stall = 60s;
    rig.server->script({stall});
    // Filled by the worker and read after the join, so it needs no lock.
    std::optional<Result<std::string, std::string>> result;
    const auto started = Clock::now();
    std::jthread worker([&] { result = rig.download(); });
    while (
        rig.shared.update_download.with_lock([](auto &p) { return !p || p->megabytes_done == 0; }))
        std::this_thread::sleep_for(5ms);
    rig.shared.quit = true;
    worker.join();
    // Checks that the worker stored a result before looking into it.
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error(), "cancelled");
    // Well before the server's stall ends.
    EXPECT_LT(Clock::now() - started, 20s);
}

TEST(UpdateDownloadHttpsRig, DeadlineEndsASlowDownload) {
    Rig rig(1'200'000, 500ms);
    // Shorter than the 500 ms request limit, so the deadline for the whole transfer runs out
    // during the first request.
    rig.policy.deadline = 200ms;
    HttpsReply slow;
    // 1,200,000 bytes at 1000 per 20 ms would take about 24 seconds, far beyond the deadline.
    slow.drip_bytes = 1000;
    slow.drip_pause = 20ms;
    // Applies to any request without a scripted reply, so a retry would be just as slow.
    rig.server->set_default_reply(slow);
    auto result = rig.download();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "update transfer timed out after 200ms");
}

// With the per-request limit at one second, a slow server's image (about 8 s of dripping)
// arrives in a series of ranged responses, each continuing where the last one was cut off. The
// limit leaves a TLS handshake on a loaded machine time to finish, or six in a row would fail.
TEST(UpdateDownloadHttpsRig, ShortRequestLimitSlicesTheImageIntoRanges) {
    // 20,000,000 bytes make 77 pieces of 256 KiB. At one piece per 100 ms, a request gets through
    // about ten of them, or 2.6 MB, before its limit cuts it off.
    Rig rig(20'000'000, 1000ms);
    HttpsReply slow;
    slow.drip_bytes = 256 * 1024;
    slow.drip_pause = 100ms;
    rig.server->set_default_reply(slow);
    // The shown figure never goes back while the image arrives in pieces.
    std::atomic<bool> finished{false};
    // Written by the sampler alone and read after it has been joined; the atomic flag is what the
    // two threads share in between.
    std::vector<double> seen;
    std::thread sampler([&] {
        while (!finished.load()) {
            // Copies the progress under the lock, and skips the samples taken before the download
            // has reported any.
            if (auto p = rig.shared.update_download.with_lock([](auto &slot) { return slot; }))
                seen.push_back(p->percent);
            std::this_thread::sleep_for(1ms);
        }
    });
    auto result = rig.download();
    // The sampler is stopped and joined before the first ASSERT, because leaving the test with a
    // joinable std::thread would end the program.
    finished = true;
    sampler.join();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, rig.sha256);
    // Equal neighbours are fine: the sampler often sees the same figure twice.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GT(seen.size(), 2u);
    const auto requests = rig.server->requests();
    // More than one request proves that the image really arrived in slices.
    ASSERT_GT(requests.size(), 1u);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string &range = requests[i].range;
        // Cuts the number out of "bytes=N-": six characters before it and one after. For
        // "bytes=262144-", 13 characters long, that leaves 6 digits.
        const std::uint64_t offset = std::stoull(range.substr(6, range.size() - 7));
        if (i > 0) {
            // Equal offsets are allowed, because an attempt may end before it brings any bytes.
            EXPECT_GE(offset, previous) << range;
        }
        previous = offset;
    }
    // The progress stays in the shared state after the download has finished.
    const auto progress = rig.shared.update_download.with_lock([](auto &p) { return p; });
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->label, "update");
    EXPECT_DOUBLE_EQ(progress->percent, 100.0);
    // Megabytes are counted in millions of bytes, so 20,000,000 gives exactly 20.
    EXPECT_DOUBLE_EQ(progress->megabytes_total, 20.0);
}

} // namespace
