/*
 * Pulls the archive into an open file through a chain of ranged GET requests, so a broken
 * connection costs only the request in flight. The loop in download_update_resumable owns the
 * policy: deadline, retry count, pauses, final flush and digest check. UpdateTransfer receives the
 * client's callbacks and carries what outlives one request: the byte count, the running hash and
 * the file. begin_pass must run before each request, because the head and body checks rely on the
 * offset it records. A refused response ends the download, while one that merely breaks off is
 * continued from the last written byte.
 */
#include "app/update/update_download.h"

#include "app/models/http_ranges.h"
#include "app/models/model_download.h"
#include "app/models/sha256.h"

#include <fmt/format.h>

#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace quillsong {
namespace {

constexpr std::size_t read_buffer_size = 128 * 1024;

// One response at a time: checks its head against the bytes already written and takes its
// body, refusing any byte beyond the offer or the response's own range before it is written.
class UpdateTransfer final : public HttpsResponseHandler {
public:
    UpdateTransfer(AppShared &shared, const sys::Fd &file, std::uint64_t size)
        : m_shared(shared), m_file(file), m_size(size) {}

    // Marks where this request starts and forgets the last one's verdict. The byte count and the
    // hash stay, because the digest has to cover the bytes of the earlier passes too.
    void begin_pass() {
        m_offset = m_done;
        m_failure.reset();
        m_cancelled = false;
    }

    // Settles m_end, the last byte this response may deliver, before a body byte is taken. With
    // 1,000 of 5,000 bytes written, only a 206 with start 1000 and total 5000 is accepted; if its
    // end is 4999, a stated Content-Length must be 4,000.
    bool on_head(long status, const HttpHeaders &headers) override {
        if (m_shared.quit.load())
            return cancel();
        const auto length = content_length(headers, HeaderNumberSign::DigitsOnly);
        if (status == 206) {
            const auto range = content_range(headers, HeaderNumberSign::DigitsOnly);
            if (!range)
                return refuse("range response omitted a valid Content-Range");
            if (range->start != m_offset)
                return refuse(fmt::format("server resumed the update at byte {}, expected {}",
                                          range->start, m_offset));
            if (range->total != m_size)
                return refuse(fmt::format("range response total mismatch: expected {}, server {}",
                                          m_size, range->total));
            if (length && *length != range->end - range->start + 1)
                return refuse(fmt::format("range response size mismatch: expected {}, server {}",
                                          range->end - range->start + 1, *length));
            m_end = range->end;
            return true;
        }
        // A plain 200 carries the file from byte 0, so it fits only while nothing is written;
        // later it would append the beginning again.
        if (status == 200 && m_offset == 0) {
            if (length && *length != m_size)
                return refuse(fmt::format("update Content-Length mismatch: expected {}, server {}",
                                          m_size, *length));
            // Cannot wrap below zero: with a size of 0 the download loop sends no request.
            m_end = m_size - 1;
            return true;
        }
        return refuse(fmt::format("server did not honor safe update resume at byte {} (HTTP {})",
                                  m_offset, status));
    }

    // A false return has three meanings, which the loop tells apart through cancelled(), failure()
    // and delivered(): quit was seen, the response was refused, or its last byte has arrived. With
    // m_end at 4999, the byte that brings m_done to 5,000 ends the transfer this way.
    bool on_body(std::span<const char> bytes) override {
        if (m_shared.quit.load())
            return cancel();
        while (!bytes.empty()) {
            const auto piece = bytes.first(std::min(bytes.size(), read_buffer_size));
            if (!take(piece))
                return false;
            bytes = bytes.subspan(piece.size());
        }
        // A response ends at its declared last byte; more would only be refused.
        return m_done <= m_end;
    }

    bool should_abort() override { return m_shared.quit.load(); }

    std::uint64_t done() const { return m_done; }
    bool delivered() const { return m_done > m_offset; }
    bool range_finished() const { return m_done == m_end + 1; }
    bool cancelled() const { return m_cancelled; }
    const std::optional<std::string> &failure() const { return m_failure; }
    std::string finish_digest() { return m_sha.finish_hex(); }

private:
    // Checks first, writes next and counts last, so m_done covers only bytes that are both stored
    // and hashed. A piece crossing a limit is refused whole: with 100 bytes left, a piece of 101
    // writes nothing.
    bool take(std::span<const char> bytes) {
        std::uint64_t after = 0;
        if (__builtin_add_overflow(m_done, bytes.size(), &after))
            return refuse("update byte count overflow");
        if (after > m_size)
            return refuse("server sent bytes beyond the exact manifest size");
        if (after > m_end + 1)
            return refuse("server sent bytes beyond its declared update range");
        if (auto written = sys::write_all(m_file, bytes); !written)
            return refuse(written.error().display());
        m_sha.update(bytes);
        m_done = after;
        report_update_progress(m_shared, m_done, m_size);
        return true;
    }

    bool refuse(std::string failure) {
        m_failure = std::move(failure);
        return false;
    }
    bool cancel() {
        m_cancelled = true;
        return false;
    }

    AppShared &m_shared;
    const sys::Fd &m_file;
    const std::uint64_t m_size;
    Sha256 m_sha;
    std::uint64_t m_done = 0;
    std::uint64_t m_offset = 0;
    std::uint64_t m_end = 0;
    bool m_cancelled = false;
    std::optional<std::string> m_failure;
};

// Sleeps the retry pause in slices, so a quit is not kept waiting.
bool pause_unless_quit(AppShared &shared, std::chrono::milliseconds pause) {
    const auto until = Clock::now() + pause;
    while (Clock::now() < until) {
        if (shared.quit.load())
            return false;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(10), until - Clock::now()));
    }
    return !shared.quit.load();
}

} // namespace

Result<HttpsClient, std::string> make_update_client(const std::string &ca_file,
                                                    std::chrono::milliseconds limit) {
    HttpsClientConfig config;
    config.protocols = HttpsProtocols::HttpsOnly;
    // Ends even a request whose body is still flowing. With a limit of 5,000 ms a slow download is
    // therefore cut into passes, and the loop resumes each from the byte reached.
    config.request_timeout = limit;
    config.connect_timeout = limit;
    config.head_timeout = limit;
    // The cast drops fractions: 5,000 ms gives 5 s, 1,900 ms gives 1 s, and 400 ms gives 0, which
    // is raised to 1 s.
    config.stall_timeout = std::max<std::chrono::seconds>(
        std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(limit));
    config.ca_file = ca_file;
    config.buffer_size = read_buffer_size;
    return HttpsClient::create(std::move(config));
}

// For 50,000,000 of 200,000,000 bytes this stores 25 percent and 50 of 200 megabytes. A total of 0
// is divided as 1 and gives 0 percent, since done is capped at total.
void report_update_progress(AppShared &shared, std::uint64_t done, std::uint64_t total) {
    DownloadProgress progress;
    progress.label = "update";
    progress.percent =
        double(std::min(done, total)) / double(std::max<std::uint64_t>(total, 1)) * 100.0;
    progress.megabytes_done = double(done) / 1'000'000.0;
    progress.megabytes_total = double(total) / 1'000'000.0;
    shared.update_download.with_lock([&](auto &slot) { slot = progress; });
}

Result<std::string, std::string>
download_update_resumable(AppShared &shared, const UpdateDownloadPolicy &policy,
                          HttpsClient &client, const std::string &url, std::uint64_t size,
                          const std::string &sha256, const sys::Fd &destination) {
    const std::string cancelled = "cancelled";
    // Fixed once for the whole download but tested only between requests; a running request is
    // ended by the client's own limits.
    const auto deadline = Clock::now() + policy.deadline;
    UpdateTransfer transfer(shared, destination, size);
    std::uint32_t failures = 0;
    report_update_progress(shared, 0, size);
    while (transfer.done() < size) {
        if (shared.quit.load())
            return fail(cancelled);
        if (Clock::now() >= deadline)
            return fail(fmt::format("update transfer timed out after {}",
                                    format_download_duration(policy.deadline)));
        transfer.begin_pass();
        // Identity encoding keeps the body equal to the file's own bytes, in which offsets, size
        // and digest are counted. The open-ended range asks for the rest of the file.
        const std::vector<std::string> headers{"Accept-Encoding: identity",
                                               fmt::format("Range: bytes={}-", transfer.done())};
        const HttpsOutcome outcome = client.get(url, headers, transfer);
        // Quit is looked at first, since a cancelled request also comes back unfinished and would
        // otherwise be treated as a network error.
        if (transfer.cancelled() || shared.quit.load())
            return fail(cancelled);
        if (transfer.failure())
            return fail(*transfer.failure());
        if (!outcome.head_received) {
            // Unlike the model download, the update takes no second try after a TLS or
            // protocol failure: only I/O errors, time-outs and failed connections are retried.
            if (!outcome.transient || outcome.tls_or_protocol)
                return fail(outcome.error);
            // Counts failures in a row: with a limit of 6, the sixth still pauses and retries, and
            // the seventh gives up.
            failures = saturating_increment(failures);
            if (failures > policy.failure_limit)
                return fail(fmt::format("update request made no progress after {} attempts: {}",
                                        policy.failure_limit, outcome.error));
            if (!pause_unless_quit(shared, policy.retry_pause))
                return fail(cancelled);
            continue;
        }
        // Even one new byte clears the count, however the request ended, so a download that creeps
        // forward is limited only by the deadline.
        if (transfer.delivered()) {
            failures = 0;
            continue;
        }
        // A response that ended (or broke off) before its first byte.
        failures = saturating_increment(failures);
        if (failures > policy.failure_limit) {
            if (outcome.complete)
                return fail(fmt::format("update body ended without progress after {} attempts",
                                        policy.failure_limit));
            return fail(fmt::format("update body made no progress after {} attempts: {}",
                                    policy.failure_limit, outcome.error));
        }
    }

    // Flushed before the digest is returned, so success also means the data went to disk. The hash
    // was fed from the received bytes; the file is not read back here.
    if (auto synced = sys::fsync(destination); !synced)
        return fail(synced.error().display());
    const std::string digest = transfer.finish_digest();
    if (!digests_equal(digest, sha256))
        return fail(fmt::format("sha256 mismatch: expected {}, got {}", sha256, digest));
    return digest;
}

} // namespace quillsong
