/*
 * Downloads one model file into a part file, resuming after bytes left by an earlier attempt, and
 * publishes it once its size and SHA-256 match. download_model_file checks the policy, opens and
 * hashes the part file, then hands it to download_model_resumable, which sends ranged requests
 * until all bytes are there. A Transfer is the response handler for all those requests: it judges
 * each head, writes and hashes the body, and keeps the reason for a refusal until the loop
 * collects it. File offset, byte count and running hash must advance together. On failure the
 * discredited flag helps decide whether the part file is kept or deleted.
 */
#include "app/models/model_download.h"

#include "app/models/http_ranges.h"
#include "app/models/https_client.h"
#include "app/models/sha256.h"
#include "core/decimal.h"
#include "core/log.h"
#include "core/sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_app::models";
ModelPrepareError fatal(std::string message) {
    return ModelPrepareError::fatal(std::move(message));
}

struct ResumablePart {
    sys::Fd fd;
    fs::path path;
    // The bytes already in the file, all fed to sha.
    std::uint64_t size = 0;
    // Moved into the Transfer when the transfer starts, which carries on the same hash. From then
    // on size keeps its starting value and the Transfer holds the current count.
    Sha256 sha;
    // Set by a failure that casts doubt on the bytes (a wrong digest, a server answering for
    // other bytes than asked): the file is then not resumed.
    bool discredited = false;
};

// The state of one file's transfer, shared by all its requests.
class Transfer final : public HttpsResponseHandler {
public:
    // Continues after the bytes already in the part file.
    Transfer(ResumablePart &part, const fs::path &destination, const Artifact &artifact,
             const CancelSignal &cancel, const ModelProgress &progress)
        : m_part(part), m_destination(destination), m_artifact(artifact), m_cancel(cancel),
          m_progress(progress), m_sha(std::move(part.sha)), m_done(part.size) {}

    // Must run before each request: m_start is the mark request_added_bytes() compares with, and a
    // failure of an earlier request must not be taken for one of this request.
    void begin_request() {
        m_start = m_done;
        m_failure.reset();
    }

    // Accepts a head only if its body would continue exactly at m_done. A refusal stores its error
    // and returns false, which makes the client abort before any body byte is written.
    bool on_head(long status, const HttpHeaders &headers) override {
        if (m_cancel.is_cancelled())
            return refuse(ModelPrepareError::cancelled());
        m_status = status;
        const auto length = content_length(headers, HeaderNumberSign::PlusAllowed);
        const std::uint64_t size = m_artifact.size;
        if (status == 206) {
            const auto range = content_range(headers, HeaderNumberSign::PlusAllowed);
            if (!range)
                return discredit(fatal("range response omitted a valid Content-Range"));
            // For an artifact of 1000 bytes with 400 present, only start 400, end 999 and total
            // 1000 pass, and a Content-Length, if given, must be 600. Bytes from any other offset
            // would be appended in the wrong place.
            if (range->start != m_done || range->end != size - 1 || range->total != size)
                return discredit(fatal(fmt::format(
                    "server returned unexpected Content-Range for {}: expected bytes {}-{}/{}, "
                    "got bytes {}-{}/{}",
                    m_destination.string(), m_done, size - 1, size, range->start, range->end,
                    range->total)));
            if (length && *length != range->total - range->start)
                return discredit(fatal(
                    fmt::format("server range size mismatch for {}: expected {}, "
                                "server {}",
                                m_destination.string(), range->total - range->start, *length)));
        } else {
            // A server that ignores the range cannot continue these bytes; the next attempt
            // starts again from the first byte.
            if (status == 200 && m_done != 0)
                return discredit(fatal(fmt::format("server did not honor resume range at byte {} "
                                                   "(HTTP {})",
                                                   m_done, status)));
            // A 200 passes here only when nothing has been received yet, since the whole file then
            // starts at byte 0. Other statuses, such as a redirect, are refused without
            // discrediting the bytes already held.
            if (status != 200)
                return refuse(fatal(fmt::format("server did not honor resume range at byte {} "
                                                "(HTTP {})",
                                                m_done, status)));
            if (length && *length != size)
                return refuse(fatal(fmt::format("server size mismatch for {}: manifest {}, "
                                                "server {}",
                                                m_destination.string(), size, *length)));
        }
        // Counted as soon as a head is accepted; the request loop sets the count back to 0 if the
        // body then brought new bytes.
        attempts = saturating_increment(attempts);
        return true;
    }

    bool on_body(std::span<const char> bytes) override {
        if (m_cancel.is_cancelled())
            return refuse(ModelPrepareError::cancelled());
        std::uint64_t after = 0;
        // Tested before writing, so a piece that would pass the artifact's size is dropped whole
        // and the part file does not grow beyond it. If the sum wraps around, the message shows
        // UINT64_MAX instead of the small wrapped value.
        if (__builtin_add_overflow(m_done, bytes.size(), &after) || after > m_artifact.size)
            return discredit(
                fatal(fmt::format("model exceeded manifest size: received at least {}, expected {}",
                                  after < m_done ? UINT64_MAX : after, m_artifact.size)));
        // Write first, then hash, then count. If the write fails, m_done and the hash still
        // describe the earlier bytes; a later attempt hashes whatever the file really holds, so a
        // partial write does no harm to the digest.
        if (auto written = sys::write_all(m_part.fd, bytes); !written)
            return refuse(fatal(written.error().display()));
        m_sha.update(bytes);
        m_done = after;
        // Pieces can arrive far more often than the display needs, so reports are spaced by
        // model_progress_interval.
        if (Clock::now() - m_last_report >= model_progress_interval)
            report();
        return true;
    }

    bool should_abort() override { return m_cancel.is_cancelled(); }

    void report() {
        m_last_report = Clock::now();
        m_reported = m_done;
        if (m_progress)
            m_progress(m_done, m_artifact.size);
    }
    // Reports bytes that the last request received after its last report: a request that broke
    // off right after a burst would otherwise leave the shown figure behind for as long as the
    // server stays silent.
    void report_if_moved() {
        if (m_done != m_reported)
            report();
    }

    std::uint64_t done() const { return m_done; }
    bool request_added_bytes() const { return m_done > m_start; }
    long status() const { return m_status; }
    std::optional<ModelPrepareError> take_failure() {
        auto failure = std::move(m_failure);
        // A moved-from optional still holds a value, so it has to be reset or the same failure
        // would be reported again.
        m_failure.reset();
        return failure;
    }
    std::string finish_digest() { return m_sha.finish_hex(); }

    std::uint32_t attempts = 0;

private:
    // The false goes back through on_head or on_body to stop the request. The error is kept here
    // because the client's outcome would carry only libcurl's general text for an aborted
    // transfer.
    bool refuse(ModelPrepareError error) {
        m_failure = std::move(error);
        return false;
    }

    // For failures that make the bytes on disk doubtful: keep_part_file then refuses the file, and
    // the next attempt starts from byte 0.
    bool discredit(ModelPrepareError error) {
        m_part.discredited = true;
        return refuse(std::move(error));
    }

    ResumablePart &m_part;
    const fs::path &m_destination;
    const Artifact &m_artifact;
    const CancelSignal &m_cancel;
    const ModelProgress &m_progress;
    Sha256 m_sha;
    std::uint64_t m_done = 0;
    std::uint64_t m_start = 0;
    std::uint64_t m_reported = 0;
    long m_status = 0;
    Clock::time_point m_last_report{};
    std::optional<ModelPrepareError> m_failure;
};

// Waits out the retry pause; Cancelled when the signal is raised meanwhile.
ModelResult<void> back_off(const ModelDownloadPolicy &policy, const CancelSignal &cancel) {
    if (cancel.wait(policy.retry_backoff))
        return fail(ModelPrepareError::cancelled());
    return {};
}

ModelPrepareError timed_out(const ModelDownloadPolicy &policy) {
    return ModelPrepareError::no_progress(fmt::format("model transfer timed out after {}",
                                                      format_download_duration(policy.deadline)));
}

// Repeats ranged requests until the artifact is complete, then verifies and publishes it. Requests
// that bring no bytes are counted across the loop: with a limit of 3, the fourth in a row ends the
// transfer, while any progress sets the count back to 0.
ModelResult<void> download_model_resumable(HttpsClient &client, const ModelDownloadPolicy &policy,
                                           const std::string &url, ResumablePart &part,
                                           const fs::path &destination, const Artifact &artifact,
                                           const CancelSignal &cancel,
                                           const ModelProgress &progress,
                                           Clock::time_point deadline) {
    Transfer transfer(part, destination, artifact, cancel, progress);
    const std::uint32_t limit = policy.attempts_without_progress;
    transfer.report();
    // A part file that is already complete skips the loop and goes straight to the digest check,
    // without a request.
    while (transfer.done() < artifact.size) {
        if (cancel.is_cancelled())
            return fail(ModelPrepareError::cancelled());
        // The deadline is looked at between requests. A running request is bounded by its own
        // time-out instead.
        if (Clock::now() >= deadline)
            return fail(timed_out(policy));
        transfer.report_if_moved();
        transfer.begin_request();
        // The identity encoding matters because offsets, sizes and the digest all refer to the
        // plain file; a compressed body would fit none of them. The range is inclusive, hence size
        // - 1, and is sent from byte 0 on a fresh start too.
        const std::vector<std::string> headers{
            "Accept-Encoding: identity",
            fmt::format("Range: bytes={}-{}", transfer.done(), artifact.size - 1)};
        const HttpsOutcome outcome = client.get(url, headers, transfer);
        // Comes before the outcome is examined, since a refusal by the handler would otherwise
        // look like a final libcurl error with a less useful text.
        if (auto failure = transfer.take_failure())
            return fail(std::move(*failure));
        // should_abort ends a request without storing a failure, so cancellation needs its own
        // test here.
        if (cancel.is_cancelled())
            return fail(ModelPrepareError::cancelled());

        if (!outcome.head_received) {
            // An error status of 400 or more ends up here as well, because the client does not
            // pass such heads to the handler and does not class them as transient.
            if (!outcome.transient)
                return fail(fatal(outcome.error));
            // Being offline does not pass in a second: the readiness schedule tries again later.
            if (outcome.unreachable)
                return fail(ModelPrepareError::unreachable(
                    fmt::format("could not reach the model server: {}", outcome.error)));
            // on_head did not run for this request, so the attempt is counted here.
            transfer.attempts = saturating_increment(transfer.attempts);
            if (transfer.attempts > limit)
                return fail(ModelPrepareError::no_progress(fmt::format(
                    "model request made no progress after {} attempts: {}", limit, outcome.error)));
            log::debug(log_target, "model request failed, retrying: {}", outcome.error);
            TRY(back_off(policy, cancel));
            continue;
        }

        if (outcome.complete) {
            if (transfer.done() == artifact.size)
                break;
            // A 200 without a Content-Length can end early and still look complete. Since that
            // server ignored the range, the rest cannot be fetched from it.
            if (transfer.status() != 206) {
                part.discredited = true;
                return fail(fatal(fmt::format("model size mismatch without resume support: got "
                                              "{}, expected {}",
                                              transfer.done(), artifact.size)));
            }
            // A 206 that was short but brought bytes is followed by the next request at once; the
            // pause is for requests that gained nothing.
            if (transfer.request_added_bytes()) {
                transfer.attempts = 0;
                continue;
            }
            if (transfer.attempts > limit)
                return fail(ModelPrepareError::no_progress(
                    fmt::format("model body ended without progress after {} attempts", limit)));
            TRY(back_off(policy, cancel));
            continue;
        }

        // The body broke off.
        if (transfer.status() != 206 && transfer.done() > 0) {
            // The bytes came from a server that answered 200 to a ranged request. It would do so
            // again, and on_head refuses a 200 once m_done is above 0, so keeping them would only
            // make the next attempt fail.
            part.discredited = true;
            return fail(fatal(fmt::format("server does not support safe model download resume: {}",
                                          outcome.error)));
        }
        // Unlike a complete short body, a broken one still goes on to the pause below, even after
        // progress.
        if (transfer.request_added_bytes())
            transfer.attempts = 0;
        if (transfer.attempts > limit)
            return fail(ModelPrepareError::no_progress(fmt::format(
                "model body made no progress after {} attempts: {}", limit, outcome.error)));
        // Tested before the pause, so no time is spent waiting for a retry that the deadline would
        // forbid.
        if (Clock::now() >= deadline)
            return fail(timed_out(policy));
        log::debug(log_target, "model body broke off at byte {}, resuming: {}", transfer.done(),
                   outcome.error);
        TRY(back_off(policy, cancel));
    }

    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    // Reports the full size even if the last piece arrived within the reporting interval.
    transfer.report();
    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    // on_body refuses an overshoot and the loop ends at the full size, so this restates the
    // condition that the digest and the publishing rely on.
    if (transfer.done() != artifact.size) {
        part.discredited = true;
        return fail(fatal(fmt::format("model size mismatch: got {}, expected {}", transfer.done(),
                                      artifact.size)));
    }
    const std::string digest = transfer.finish_digest();
    // The digest covers bytes from earlier runs too, as the hash was seeded from the part file. A
    // mismatch must discredit the file: if kept at full size, it would skip the requests next time
    // and fail here again.
    if (!digests_equal(digest, artifact.sha256)) {
        part.discredited = true;
        return fail(fatal(
            fmt::format("model sha256 mismatch: got {}, expected {}", digest, artifact.sha256)));
    }
    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    // Flushing and closing come before publishing so that a write error reported late still stops
    // the file from reaching its destination.
    if (auto synced = sys::fsync(part.fd); !synced)
        return fail(fatal(synced.error().display()));
    if (auto closed = part.fd.close(); !closed)
        return fail(fatal(closed.error().display()));
    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    return publish_model_file(part.path, destination, artifact, cancel);
}

// flags adds to the fixed set: 0 accepts an existing file, O_EXCL demands a new one. The type is
// checked on the open descriptor rather than the path, so the answer concerns the very file that
// will be written.
ModelResult<sys::Fd> open_part_file(const fs::path &path, int flags) {
    // O_NONBLOCK keeps a FIFO planted here from blocking the open; it must be a regular file.
    auto fd = sys::open(path.string(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | flags, 0666);
    // ELOOP is how O_NOFOLLOW reports that the last path component is a symlink.
    if (!fd && fd.error().os_error() == ELOOP)
        return fail(fatal(fmt::format("refusing symlink model part file {}", path.string())));
    if (!fd)
        return fail(fatal(fd.error().display()));
    auto status = sys::fstat(*fd);
    if (!status)
        return fail(fatal(status.error().display()));
    if (!S_ISREG(status->st_mode))
        return fail(fatal(fmt::format("refusing non-file model part file {}", path.string())));
    return std::move(*fd);
}

// Opens the artifact's part file, creating it when missing, and hashes the bytes an earlier
// attempt left in it, so the transfer resumes after them. A file longer than the artifact
// cannot be its beginning and starts again empty.
ModelResult<ResumablePart> open_resumable_part(const fs::path &destination,
                                               const Artifact &artifact,
                                               const CancelSignal &cancel) {
    ResumablePart part;
    part.path = resumable_part_path(destination, artifact);
    part.fd = TRY(open_part_file(part.path, 0));
    std::vector<char> buffer(model_io_chunk);
    for (;;) {
        // Hashing a large part file can take a while, so cancellation is checked for each chunk.
        if (cancel.is_cancelled())
            return fail(ModelPrepareError::cancelled());
        auto got = sys::read(part.fd, buffer);
        if (!got)
            return fail(fatal(got.error().display()));
        // Reading to the end also leaves the file offset there, which is why on_body can write
        // without seeking first.
        if (*got == 0)
            break;
        part.sha.update(std::span<const char>(buffer.data(), *got));
        part.size += *got;
        // Checked after each chunk, so an oversized file is given up without reading the rest of
        // it.
        if (part.size > artifact.size) {
            log::warn(log_target, "model part file {} is longer than its file; starting again",
                      part.path.string());
            part.fd = sys::Fd();
            if (auto removed = sys::unlink(part.path.string()); !removed)
                return fail(fatal(removed.error().display()));
            // O_EXCL makes the open fail if something has appeared at the path since the unlink.
            // The new file is empty with its offset at 0, so size and sha must be reset to match.
            part.fd = TRY(open_part_file(part.path, O_EXCL));
            part.size = 0;
            part.sha = Sha256();
            break;
        }
    }
    if (part.size > 0)
        log::info(log_target, "resuming model download {} at byte {}", destination.string(),
                  part.size);
    return part;
}

// Whether the part file is worth keeping after a failure: bytes arrived and nothing cast doubt
// on them (time ran out, the network went away, the server failed, or the user quit).
bool keep_part_file(const ResumablePart &part) {
    if (part.discredited)
        return false;
    // Asks the file system because part.size does not include bytes received in this run. lstat
    // looks at the path itself, so a symlink there does not count as a part file.
    auto status = sys::lstat(part.path.string());
    return status && S_ISREG(status->st_mode) && status->st_size > 0;
}

} // namespace

// Whole seconds are shortened: 2000 ms gives "2s", while 1500 ms gives "1500ms".
std::string format_download_duration(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0)
        return fmt::format("{}s", duration.count() / 1000);
    return fmt::format("{}ms", duration.count());
}

ModelResult<void> download_model_file(const ModelDownloadPolicy &policy, const std::string &url,
                                      const fs::path &destination, const Artifact &artifact,
                                      const CancelSignal &cancel, const ModelProgress &progress) {
    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    // A size of 0 would pass the request loop without a single request.
    if (artifact.size == 0)
        return fail(fatal("model manifest declared a zero-byte artifact"));
    // The client reads a zero time-out as no limit, so a zero here would remove the cut-off
    // instead of shortening it.
    if (policy.io_timeout.count() <= 0 || policy.deadline.count() <= 0)
        return fail(fatal("model download timeout must be non-zero"));
    TRY(check_digest_known(destination, artifact));

    const auto t = std::min(policy.io_timeout, policy.deadline);
    HttpsClientConfig config;
    config.protocols = policy.https_only ? HttpsProtocols::HttpsOnly : HttpsProtocols::HttpAndHttps;
    // The whole request is cut off after t; it also bounds the wait for the head (at most 30 s)
    // and for body bytes. The transfer then continues with a new ranged request.
    config.request_timeout = t;
    // With t at 10 s connecting may take 10 s; with t at 60 s it is held to 15 s.
    config.connect_timeout = std::min<std::chrono::milliseconds>(t, std::chrono::seconds(15));
    config.ca_file = policy.ca_file;
    auto client = HttpsClient::create(std::move(config));
    if (!client)
        return fail(fatal(client.error()));

    // Set before the part file is opened, so the time spent hashing old bytes counts against the
    // deadline.
    const auto deadline = Clock::now() + policy.deadline;
    auto part = TRY(open_resumable_part(destination, artifact, cancel));
    auto result = download_model_resumable(*client, policy, url, part, destination, artifact,
                                           cancel, progress, deadline);
    // Only failures of the transfer itself come here; an error while opening the part file has
    // already returned through TRY and leaves the file as it is.
    if (!result) {
        part.fd = sys::Fd();
        if (keep_part_file(part)) {
            log::info(log_target, "kept the bytes received for {} in {} for the next attempt",
                      destination.string(), part.path.string());
        } else {
            // The part file is gone after a publish that moved it; other errors are of no use
            // here.
            (void)sys::unlink(part.path.string());
        }
        log::warn(log_target, "model download of {} failed: {}", destination.string(),
                  result.error());
    }
    return result;
}

} // namespace quillsong
