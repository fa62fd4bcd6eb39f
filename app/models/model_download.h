#pragma once

// Downloads one model file over HTTPS into a part file beside its destination, resuming with
// ranged requests after every interruption, checking size and SHA-256 while the bytes arrive,
// and publishing the verified file under its final name; nothing gets the final name unless it
// was verified. The part file belongs to the manifest entry (resumable_part_path): a download
// that ends early (deadline, network, server failure, cancel) keeps the bytes it received, and
// the next one for the same entry, in this process or after a restart, hashes them again and
// asks only for the rest. A failure that casts doubt on the bytes (a wrong digest or size, a
// server answering for other bytes than asked) removes the part file.
//
// Thread contract: blocks the calling (preparing) thread, which should hold the model
// directory's lock; progress is reported on that thread.

#include "app/models/model_files.h"
#include "core/cancel_signal.h"
#include "core/model_catalogue.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillsong {

struct ModelDownloadPolicy {
    std::chrono::milliseconds io_timeout{5000};
    // For the whole transfer of one file.
    std::chrono::milliseconds deadline{1'800'000};
    std::chrono::milliseconds retry_backoff{100};
    std::uint32_t attempts_without_progress = 6;
    // Refuse any address that is not https.
    bool https_only = true;
    // Certificate authorities to trust instead of the system's; empty means the system's.
    std::string ca_file{model_ca_file};
};

// Bytes received so far and the expected total.
using ModelProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

inline constexpr std::chrono::milliseconds model_progress_interval{120};

ModelResult<void> download_model_file(const ModelDownloadPolicy &policy, const std::string &url,
                                      const std::filesystem::path &destination,
                                      const Artifact &artifact, const CancelSignal &cancel,
                                      const ModelProgress &progress);

// A duration as the messages write it: "1800s", or "300ms" when not whole seconds.
std::string format_download_duration(std::chrono::milliseconds duration);

} // namespace quillsong
