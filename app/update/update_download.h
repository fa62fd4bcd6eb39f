#pragma once

// Fetches the offered update archive into a file of the update workspace, resuming after every
// interruption with ranged requests, hashing the bytes as they are written, and proving at the
// end that the file is complete, flushed to disk and matches the offered SHA-256 digest.
// Progress goes to AppShared::update_download.
//
// Thread contract: blocks the calling (install) thread; quit (AppShared::quit) is read before
// each request, after each response head and while waiting for body bytes, so a quit ends the
// download within about 50 ms with "cancelled".

#include "app/app_shared.h"
#include "app/models/https_client.h"
#include "core/result.h"
#include "core/sys.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace quillsong {

struct UpdateDownloadPolicy {
    std::chrono::milliseconds deadline{1'800'000};
    std::chrono::milliseconds retry_pause{100};
    std::uint32_t failure_limit = 6;
};

// The client of one update download: HTTPS only, no redirects, and limit for the whole call,
// connecting, the response head and a silent body (whole seconds, at least one).
Result<HttpsClient, std::string> make_update_client(const std::string &ca_file,
                                                    std::chrono::milliseconds limit);

inline constexpr std::chrono::milliseconds update_request_limit{5000};

// Returns the file's digest (64 lower-case hexadecimal characters); the error is "cancelled"
// when quit was seen, otherwise the failure's text. The caller owns the file and removes it on
// any error.
Result<std::string, std::string>
download_update_resumable(AppShared &shared, const UpdateDownloadPolicy &policy,
                          HttpsClient &client, const std::string &url, std::uint64_t size,
                          const std::string &sha256, const sys::Fd &destination);

void report_update_progress(AppShared &shared, std::uint64_t done, std::uint64_t total);

} // namespace quillsong
