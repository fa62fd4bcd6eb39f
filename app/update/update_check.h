#pragma once

// The update check: asks the update server for its manifest ("{origin}/latest.json"),
// validates the offer strictly and publishes "failed", "current" or "newer" (with the offer)
// into AppShared, from where the pump shows it. Checks run at start-up, every 6 hours and when
// the user asks, one at a time, on the "IPC service" worker pool.
//
// The manifest is a JSON object; its "linux" member, when present, is the offer and must be an
// object, otherwise the top level is. The offer needs "size" (an integer 1 to 512 MiB),
// "sha256" (64 lower-case hexadecimal characters), "version" and "url" (strings); "notes" is
// optional. A newer offer must name exactly "{origin}/Quillsong-{version}.tar.xz".
//
// Generation rule: every check that starts bumps update_check_generation and empties the offer
// under update_check_lock; a result is published under the same lock only when no newer check
// has started since, so a late answer of an older check is dropped. Lock order: the check lock,
// then the offer's, then the state's. Nothing is published once quit is set.
//
// Thread contract: the starters may be called from any thread; the check itself blocks its
// worker, and its request gives up within about 50 ms of quit.

#include "app/app_shared.h"
#include "app/lifecycle/run_app.h"
#include "app/update/app_bundle.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quillsong {

// The origin of a build made without an update server: its check fails at once, without a
// request.
inline constexpr std::string_view update_origin_placeholder = "https://updates.invalid";

struct UpdateCheckConfig {
    // "https://host[:port]", without a trailing slash.
    std::string origin;
    std::string running_version;
    // Certificate authorities to trust instead of the system's; empty means the system's.
    std::string ca_file;
    std::chrono::milliseconds whole_limit{45'000};
    std::chrono::milliseconds connect_limit{10'000};
    std::chrono::milliseconds head_limit{20'000};
    std::size_t body_limit = 65'536;
    std::chrono::milliseconds period{21'600'000};
};

// The build's update server and version.
UpdateCheckConfig built_in_update_check_config();

// Exactly three dot-separated parts of 1 to 20 ASCII digits, 1 to 64 bytes in all.
std::optional<ReleaseVersionNumbers> parse_release_version(std::string_view text);

struct CheckOutcome {
    // "failed", "current" or "newer".
    std::string state;
    std::optional<UpdateOffer> offer;
};

// Judges a fetched manifest (rules above) and logs the outcome.
CheckOutcome evaluate_update_manifest(const nlohmann::json &manifest,
                                      const UpdateCheckConfig &config);

// One HTTPS GET of the manifest. Errors are texts that the check discards.
Result<nlohmann::json, std::string> fetch_update_manifest(const UpdateCheckConfig &config,
                                                          const std::atomic<bool> &quit);

void publish_update_check(AppShared &shared, std::uint64_t generation, std::string state,
                          std::optional<UpdateOffer> offer);

// One complete check on the calling thread.
void run_update_check(AppShared &shared, const UpdateCheckConfig &config);

// From the maintenance thread: logs why a check did not start.
void start_update_check(AppShared &shared, const UpdateCheckConfig &config);

// For the page's "checkupdate": false when a check started, true when one was running already;
// the error says why none could start.
Result<bool, std::string> start_manual_update_check(AppShared &shared,
                                                    const UpdateCheckConfig &config);

// Body of "quillsong-update-maintenance": a check at once, then every period until quit or stop.
void periodic_update_check(AppShared &shared, const UpdateCheckConfig &config,
                           std::stop_token stop);

// Starts periodic_update_check for run_app.
WorkerStarter update_maintenance_starter(UpdateCheckConfig config);

} // namespace quillsong
