/*
 * Fetches the release manifest, decides whether it offers something newer than the running version
 * and leaves the answer in AppShared for the pages to show. A periodic or manual start first
 * claims update_check_running; a worker then fetches, evaluates and publishes, and releases the
 * claim at the end. Each check also takes a generation number, and its result is stored only while
 * that number is still the latest. Quit is tested between the steps, and a check it interrupts
 * publishes nothing. The offered archive itself is not downloaded here.
 */
#include "app/update/update_check.h"

#include "app/app_identity.h"
#include "app/models/https_client.h"
#include "app/update/update_build_settings.h"
#include "app/webui/page_workers.h"
#include "core/decimal.h"
#include "core/log.h"
#include "core/thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_app";
// 512 MiB, as 512 * 1024 * 1024; an offer of exactly this size is still accepted.
constexpr std::uint64_t offer_size_limit = 536'870'912;

// The offer's fields, or nothing when a required one is missing or out of bounds.
std::optional<UpdateOffer> read_offer(const Json &manifest) {
    if (!manifest.is_object())
        return std::nullopt;
    // A manifest with a "linux" member is read through that member alone; without one, the
    // manifest is itself the offer. A "linux" that is not an object is refused, with no fallback
    // to the top level.
    const bool platform_member = manifest.contains("linux");
    const Json &offer = platform_member ? manifest["linux"] : manifest;
    if (!offer.is_object())
        return std::nullopt;
    const auto size = offer.find("size");
    // Parsed JSON counts as unsigned only for a non-negative integer, so -1, 5.0 and "5" all stop
    // here and get<> cannot convert them silently.
    if (size == offer.end() || !size->is_number_unsigned())
        return std::nullopt;
    const auto bytes = size->get<std::uint64_t>();
    if (bytes < 1 || bytes > offer_size_limit)
        return std::nullopt;
    const auto sha = offer.find("sha256");
    if (sha == offer.end() || !sha->is_string() || !is_sha256_hex(sha->get<std::string>()))
        return std::nullopt;
    const auto version = offer.find("version");
    const auto url = offer.find("url");
    if (version == offer.end() || !version->is_string() || url == offer.end() || !url->is_string())
        return std::nullopt;
    std::string notes;
    // Notes are optional and cannot invalidate an offer. The offer's own member wins even when it
    // is not a string, which leaves the notes empty; the top-level text is used only when a
    // "linux" offer has no such member.
    if (const auto own = offer.find("notes"); own != offer.end()) {
        if (own->is_string())
            notes = own->get<std::string>();
    } else if (platform_member) {
        if (const auto top = manifest.find("notes"); top != manifest.end() && top->is_string())
            notes = top->get<std::string>();
    }
    return UpdateOffer{version->get<std::string>(), url->get<std::string>(), std::move(notes),
                       sha->get<std::string>(), bytes};
}

// Each successful claim of the flag must be matched by one call, from the worker when it ends or
// from the starter when no worker could be started. Otherwise every later start would take a check
// to be still running.
void clear_running(AppShared &shared) {
    shared.update_check_running.store(false);
}

} // namespace

// Sets only the origin, the version and the authorities file; the time limits, body limit and
// period stay at the config type's defaults.
UpdateCheckConfig built_in_update_check_config() {
    UpdateCheckConfig config;
    config.origin = update_build_origin;
    config.running_version = app_version;
    config.ca_file = update_build_ca_file;
    return config;
}

// Takes exactly three parts and does not trim: "1.2.1" gives {1, 2, 1}, while "1.2" ends with a
// count of 2 and is refused.
std::optional<ReleaseVersionNumbers> parse_release_version(std::string_view text) {
    if (text.empty() || text.size() > 64)
        return std::nullopt;
    std::uint64_t parts[3] = {};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const auto end = std::min(text.find('.', start), text.size());
        const auto digits = text.substr(start, end - start);
        if (count == 3 || digits.empty() || digits.size() > 20)
            return std::nullopt;
        const auto value = parse_decimal_digits(digits);
        if (!value)
            return std::nullopt;
        parts[count++] = *value;
        if (end == text.size())
            break;
        start = end + 1;
    }
    if (count != 3)
        return std::nullopt;
    return ReleaseVersionNumbers{parts[0], parts[1], parts[2]};
}

// The order decides the answer. A malformed offer is "failed" whatever its version, but the
// address is compared only for a newer version, so an old offer with an unexpected address is
// simply "current".
CheckOutcome evaluate_update_manifest(const Json &manifest, const UpdateCheckConfig &config) {
    auto offer = read_offer(manifest);
    if (!offer) {
        log::warn(log_target, "update manifest omitted a valid bounded platform offer");
        return {"failed", std::nullopt};
    }
    const auto offered = parse_release_version(offer->version);
    const auto running = parse_release_version(config.running_version);
    // Parts are compared as numbers from major to patch, so 1.10.0 is newer than 1.9.9. A version
    // that cannot be parsed, on either side, also ends as "current".
    if (!offered || !running || !(*offered > *running)) {
        log::info(log_target, "up to date at {}", config.running_version);
        return {"current", std::nullopt};
    }
    // The offered address must match this text byte for byte; for 1.3.0 it is the origin followed
    // by "/Quillsong-1.3.0.tar.xz". The version has been parsed by now, so it cannot add path
    // parts of its own.
    const std::string approved =
        fmt::format("{}/Quillsong-{}.tar.xz", config.origin, offer->version);
    if (offer->url != approved) {
        log::warn(log_target, "update manifest contained an unapproved artifact URL");
        return {"failed", std::nullopt};
    }
    log::info(log_target, "update available: {}", offer->version);
    return {"newer", std::move(offer)};
}

Result<Json, std::string> fetch_update_manifest(const UpdateCheckConfig &config,
                                                const std::atomic<bool> &quit) {
    // A build without a server fails here, before a client is created or a request is made.
    if (config.origin == update_origin_placeholder)
        return fail(std::string("update manifest request failed: this build has no update "
                                "server"));
    HttpsClientConfig client_config;
    client_config.protocols = HttpsProtocols::HttpsOnly;
    client_config.request_timeout = config.whole_limit;
    client_config.connect_timeout = config.connect_limit;
    client_config.head_timeout = config.head_limit;
    client_config.ca_file = config.ca_file;
    auto client = HttpsClient::create(std::move(client_config));
    if (!client)
        return fail(fmt::format("update manifest request failed: {}", client.error()));
    BoundedBody body(config.body_limit, 200, 299, quit);
    const auto outcome = client->get(config.origin + "/latest.json", {}, body);
    // Asked before outcome.complete, so that an oversized body is reported as that and not as a
    // general request failure.
    if (body.too_long())
        return fail(fmt::format("read update manifest: body exceeds {} bytes", config.body_limit));
    if (!outcome.complete)
        return fail(fmt::format("update manifest request failed: {}",
                                outcome.error.empty() ? fmt::format("HTTP {}", body.status())
                                                      : outcome.error));
    // The last argument turns parse exceptions off, so bad text comes back as a discarded value.
    // Valid JSON of the wrong shape passes here and is refused by read_offer.
    auto json = Json::parse(body.body(), nullptr, false);
    if (json.is_discarded())
        return fail(std::string("read update manifest: not JSON"));
    return json;
}

void publish_update_check(AppShared &shared, std::uint64_t generation, std::string state,
                          std::optional<UpdateOffer> offer) {
    if (shared.quit.load())
        return;
    // Held over the comparison and both writes, because run_update_check raises the generation
    // under the same lock. If check 5 starts while check 4 is finishing, check 4 finds 5 here and
    // drops its result.
    std::lock_guard check_lock(shared.update_check_lock);
    if (generation != shared.update_check_generation.load())
        return;
    // The offer is stored before the state, so a reader that sees "newer" does not find the slot
    // still waiting to be filled.
    shared.update_offer.with_lock(
        [&](std::optional<UpdateOffer> &slot) { slot = std::move(offer); });
    shared.update_check_state.with_lock(
        [&](std::optional<std::string> &slot) { slot = std::move(state); });
    wake_ui(shared);
}

// Blocks for the whole request, so it belongs on a worker thread. It does not touch
// update_check_running; the starters and the worker handle that.
void run_update_check(AppShared &shared, const UpdateCheckConfig &config) {
    if (shared.quit.load())
        return;
    std::uint64_t generation = 0;
    {
        std::lock_guard check_lock(shared.update_check_lock);
        // fetch_add returns the old value, so with the counter at 4 this check becomes number 5.
        // The previous offer is cleared under the same lock, which keeps an older check from
        // putting its own back afterwards. The previous state text stays until the result is
        // published.
        generation = shared.update_check_generation.fetch_add(1) + 1;
        shared.update_offer.with_lock([](std::optional<UpdateOffer> &slot) { slot.reset(); });
    }
    // The pages show the check running; the event loop keeps its passes while it does.
    wake_ui(shared);
    if (shared.quit.load())
        return;
    // The request runs here rather than on a thread of its own: the client gives up within one
    // poll slice of quit, so the check never outlives the run.
    auto manifest = fetch_update_manifest(config, shared.quit);
    // Quit also makes the fetch fail, and that must not be recorded as a failed check.
    if (shared.quit.load())
        return;
    if (!manifest) {
        publish_update_check(shared, generation, "failed", std::nullopt);
        return;
    }
    auto outcome = evaluate_update_manifest(*manifest, config);
    publish_update_check(shared, generation, std::move(outcome.state), std::move(outcome.offer));
}

namespace {

// The caller must already hold the running flag and must release it if this fails. The worker gets
// its own copy of config, since the caller's may be gone by then, but only a reference to shared,
// which has to outlive it.
Result<void, std::string> spawn_check(AppShared &shared, const UpdateCheckConfig &config) {
    if (shared.quit.load())
        return fail(std::string("Quillsong is shutting down"));
    return webui::spawn_ipc_worker(shared, "quillsong-update-check", [&shared, config] {
        run_update_check(shared, config);
        clear_running(shared);
    });
}

} // namespace

// The exchange lets just one of several simultaneous callers turn false into true. A failed start
// is only logged, and the published state is left alone.
void start_update_check(AppShared &shared, const UpdateCheckConfig &config) {
    bool expected = false;
    if (!shared.update_check_running.compare_exchange_strong(expected, true)) {
        log::info(log_target, "update check already in progress");
        return;
    }
    if (auto started = spawn_check(shared, config); !started) {
        clear_running(shared);
        log::warn(log_target, "could not start update check: {}", started.error());
    }
}

// True means a check was already running and nothing was started; false means this call started
// one. Unlike the periodic start, a failure goes back to the caller.
Result<bool, std::string> start_manual_update_check(AppShared &shared,
                                                    const UpdateCheckConfig &config) {
    bool expected = false;
    if (!shared.update_check_running.compare_exchange_strong(expected, true))
        return true;
    if (auto started = spawn_check(shared, config); !started) {
        clear_running(shared);
        return fail(started.error());
    }
    return false;
}

// Checks once immediately, then once per period until quit or stop. The period runs from the start
// of a check, not its end, and a late wake-up is not made up for. If the previous check is still
// running when the next is due, that turn is skipped.
void periodic_update_check(AppShared &shared, const UpdateCheckConfig &config,
                           std::stop_token stop) {
    start_update_check(shared, config);
    auto deadline = Clock::now() + config.period;
    while (!shared.quit.load() && !stop.stop_requested()) {
        if (Clock::now() >= deadline) {
            start_update_check(shared, config);
            deadline = Clock::now() + config.period;
            continue;
        }
        // One wait until the next check: the run's stop request, which follows quit at shutdown,
        // ends it at once, so the thread takes no turns in between.
        (void)wait_for_stop(
            stop, std::max<Clock::duration>(Clock::duration::zero(), deadline - Clock::now()));
    }
}

// The config, the shared pointer and the stop token are all captured by value, because the thread
// goes on after the starter has returned and start may no longer exist.
WorkerStarter update_maintenance_starter(UpdateCheckConfig config) {
    return [config = std::move(config)](WorkerStart &start) -> IoResult<WorkerThread> {
        return spawn_thread("quillsong-update-maintenance",
                            [shared = start.shared, config, stop = start.stop] {
                                periodic_update_check(*shared, config, stop);
                            });
    };
}

} // namespace quillsong
