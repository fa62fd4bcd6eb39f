/*
 * Runs update checks against a local HTTPS server and inspects what they leave in the shared
 * state: a result word and, for a newer version, an offer. A Rig starts the server and points the
 * configuration at it; a test then serves a manifest, may script a bad or slow reply, and runs the
 * check directly, through the start functions or through the periodic loop. Tests that use the IPC
 * worker pool empty and join it before their Rig is destroyed. The last test covers the parsing of
 * version numbers by itself.
 */
#include "app/update/update_check.h"

#include "app/webui/page_workers.h"
#include "testing/https_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

using namespace quillsong;
using quillsong::testing::HttpsReply;
using quillsong::testing::HttpsTestServer;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// 64 lower-case hex digits, the form the check accepts. No artifact is served or downloaded in
// these tests, so the value need not match any bytes.
const std::string digest(64, 'a');

// One server, configuration and shared state, built anew for each table case so that no result
// carries over. Threads started by a test refer to these members, so they have to be joined before
// the Rig goes out of scope.
struct Rig {
    // Both spellings of the variable are set so that a proxy configured in the environment is not
    // used for the local server. A start that fails throws, because a constructor cannot use the
    // ASSERT macros.
    Rig() {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        auto started = HttpsTestServer::start();
        if (!started)
            throw std::runtime_error(started.error());
        server = std::move(*started);
        config.origin = server->base_url();
        config.ca_file = server->ca_file().string();
        // The baseline for the comparisons: 1.3.0 counts as newer, while 1.2.1 and 1.2.0 do not.
        config.running_version = "1.2.1";
    }

    // Calling this again replaces the manifest for later requests.
    void serve(const std::string &manifest) { server->add_file("/latest.json", manifest); }
    // The URL the check demands for a version, for example the origin followed by
    // "/Quillsong-1.3.0.tar.xz". A manifest whose URL differs from it by one character is refused.
    std::string artifact(const std::string &version) const {
        return fmt::format("{}/Quillsong-{}.tar.xz", config.origin, version);
    }
    // A complete, acceptable offer. The URL is built from the same version, so offer("1.10.0")
    // stays consistent and the bad cases can spoil one member at a time.
    Json offer(const std::string &version) const {
        return {{"version", version},
                {"url", artifact(version)},
                {"sha256", digest},
                {"size", 1000},
                {"notes", "Fixes."}};
    }

    // Copies the value out under the lock, because a check may be writing it on another thread.
    std::optional<std::string> state() {
        return shared.update_check_state.with_lock([](auto &slot) { return slot; });
    }
    std::optional<UpdateOffer> published_offer() {
        return shared.update_offer.with_lock([](auto &slot) { return slot; });
    }
    // Polls for at most 10 seconds, so a request that never comes fails the test instead of
    // hanging it. The ASSERT returns from this helper, not from the test that called it.
    void wait_for_requests(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (server->requests().size() < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(server->requests().size(), count);
    }

    std::unique_ptr<HttpsTestServer> server;
    UpdateCheckConfig config;
    AppShared shared{Config{}};
};

TEST(UpdateCheckHttpsRig, ManifestsAreValidatedStrictly) {
    // Takes the offer by value and changes one member of the copy. The rest stays valid, so the
    // outcome depends on that member alone.
    const auto with = [&](Json offer, const char *member, Json value) {
        offer[member] = std::move(value);
        return offer;
    };
    struct Case {
        const char *name;
        // Built against the rig's origin, which changes with every rig.
        std::function<Json(const Rig &)> manifest;
        const char *state;
        // No value means that no offer may be published; an empty string means that one is
        // published with empty notes.
        std::optional<std::string> notes;
    };
    // The size cases pin both ends of the range: 0 and -1 fail, 536870912 (512 * 1024 * 1024)
    // passes and one more fails. 1.0 fails although it is whole, because JSON text with a decimal
    // point is read as a floating-point number. Digests must have exactly 64 lower-case digits, so
    // 63, 65 and upper case fail.
    const std::vector<Case> cases = {
        {"offer at the top level", [](const Rig &r) { return r.offer("1.3.0"); }, "newer",
         "Fixes."},
        {"offer in the platform member",
         [](const Rig &r) {
             // The top level has no version or URL here, so the values must come from the nested
             // object.
             return Json{{"linux", r.offer("1.3.0")}};
         },
         "newer", "Fixes."},
        {"platform member without notes takes the top-level notes",
         [](const Rig &r) {
             Json offer = r.offer("1.3.0");
             offer.erase("notes");
             // The nested offer has lost its notes, so the text beside it is used; the other
             // members still come from the nested one.
             return Json{{"linux", offer}, {"notes", "From the top."}};
         },
         "newer", "From the top."},
        {"notes of another type are empty",
         [&](const Rig &r) { return with(r.offer("1.3.0"), "notes", 5); }, "newer", ""},
        {"platform member is a string",
         [](const Rig &) {
             return Json{{"linux", "1.3.0"}, {"version", "1.3.0"}};
         },
         "failed", std::nullopt},
        {"not an object",
         [](const Rig &) {
             return Json::array({1, 2});
         },
         "failed", std::nullopt},
        {"size 0", [&](const Rig &r) { return with(r.offer("1.3.0"), "size", 0); }, "failed",
         std::nullopt},
        {"size 512 MiB", [&](const Rig &r) { return with(r.offer("1.3.0"), "size", 536870912); },
         "newer", "Fixes."},
        {"size over 512 MiB",
         [&](const Rig &r) { return with(r.offer("1.3.0"), "size", 536870913); }, "failed",
         std::nullopt},
        {"size 1.5", [&](const Rig &r) { return with(r.offer("1.3.0"), "size", 1.5); }, "failed",
         std::nullopt},
        {"size 1.0", [&](const Rig &r) { return with(r.offer("1.3.0"), "size", 1.0); }, "failed",
         std::nullopt},
        {"size negative", [&](const Rig &r) { return with(r.offer("1.3.0"), "size", -1); },
         "failed", std::nullopt},
        {"size as text", [&](const Rig &r) { return with(r.offer("1.3.0"), "size", "1000"); },
         "failed", std::nullopt},
        {"upper-case digest",
         [&](const Rig &r) { return with(r.offer("1.3.0"), "sha256", std::string(64, 'A')); },
         "failed", std::nullopt},
        {"63-character digest",
         [&](const Rig &r) { return with(r.offer("1.3.0"), "sha256", std::string(63, 'a')); },
         "failed", std::nullopt},
        {"65-character digest",
         [&](const Rig &r) { return with(r.offer("1.3.0"), "sha256", std::string(65, 'a')); },
         "failed", std::nullopt},
        {"version not a string",
         [&](const Rig &r) { return with(r.offer("1.3.0"), "version", 13); }, "failed",
         std::nullopt},
        {"url missing",
         [](const Rig &r) {
             Json offer = r.offer("1.3.0");
             offer.erase("url");
             return offer;
         },
         "failed", std::nullopt},
        {"1.10.0 is newer than 1.9.9", [](const Rig &r) { return r.offer("1.10.0"); }, "newer",
         "Fixes."},
        {"same version", [](const Rig &r) { return r.offer("1.2.1"); }, "current", std::nullopt},
        {"older version", [](const Rig &r) { return r.offer("1.2.0"); }, "current", std::nullopt},
        {"pre-release suffix", [](const Rig &r) { return r.offer("1.2.2-beta"); }, "current",
         std::nullopt},
        {"leading letter", [](const Rig &r) { return r.offer("v1.3.0"); }, "current", std::nullopt},
        {"url off by one character",
         [&](const Rig &r) {
             std::string url = r.artifact("1.3.0");
             // The name ends in "xz", so this alters one character and keeps the length. A
             // comparison of length or prefix would miss it.
             url.back() = 'y';
             return with(r.offer("1.3.0"), "url", url);
         },
         "failed", std::nullopt},
        {"url of another version",
         [&](const Rig &r) { return with(r.offer("1.3.0"), "url", r.artifact("1.3.1")); }, "failed",
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // This case is found by its name, so the text here and in the table must stay the same. It
        // shows that parts compare as numbers: 10 is above 9, although "1.10.0" sorts before
        // "1.9.9" as text.
        if (std::string_view(c.name) == "1.10.0 is newer than 1.9.9")
            rig.config.running_version = "1.9.9";
        rig.serve(c.manifest(rig).dump());
        run_update_check(rig.shared, rig.config);
        // A version that cannot be parsed, such as "v1.3.0" or "1.2.2-beta", gives "current" and
        // not "failed": the manifest is well formed but offers nothing newer.
        EXPECT_EQ(rig.state(), c.state);
        const auto offer = rig.published_offer();
        // Stops here on a mismatch, because the block below dereferences both optionals.
        ASSERT_EQ(offer.has_value(), c.notes.has_value());
        if (offer) {
            EXPECT_EQ(offer->notes, *c.notes);
            EXPECT_EQ(offer->sha256, digest);
            EXPECT_EQ(offer->url, rig.artifact(offer->version));
        }
    }
}

// In all cases but the broken JSON, the server holds an acceptable manifest, so the failure must
// come from the arranged problem and not from the content.
TEST(UpdateCheckHttpsRig, RequestProblemsPublishFailed) {
    struct Case {
        const char *name;
        std::function<void(Rig &)> arrange;
    };
    const std::vector<Case> cases = {
        {"plain http origin",
         [](Rig &r) {
             // Turns "https" into "http". The origin changes before the offer is built, so the URL
             // in the manifest still agrees with it and cannot be the cause of the failure.
             r.config.origin.replace(0, 5, "http");
             r.serve(r.offer("1.3.0").dump());
         }},
        {"redirect",
         [](Rig &r) {
             r.serve(r.offer("1.3.0").dump());
             HttpsReply redirect;
             redirect.kind = HttpsReply::Kind::Redirect;
             // A scripted reply is used up by one request; once the script is empty the server
             // answers normally again.
             r.server->script({redirect});
         }},
        {"server error",
         [](Rig &r) {
             r.serve(r.offer("1.3.0").dump());
             HttpsReply broken;
             broken.kind = HttpsReply::Kind::ServerError;
             r.server->script({broken});
         }},
        {"body over 65,536 bytes",
         [](Rig &r) {
             std::string text = r.offer("1.3.0").dump();
             // Pads to exactly 65,537 bytes. Trailing spaces are legal in JSON, so the text still
             // parses and the length is what is wrong.
             text.append(65'537 - text.size(), ' ');
             r.serve(text);
         }},
        {"not JSON", [](Rig &r) { r.serve("{\"version\": "); }},
        {"no server in this build",
         [](Rig &r) {
             r.config.origin = std::string(update_origin_placeholder);
             r.serve(r.offer("1.3.0").dump());
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        run_update_check(rig.shared, rig.config);
        EXPECT_EQ(rig.state(), "failed");
        EXPECT_FALSE(rig.published_offer().has_value());
    }

    // The limit itself is allowed.
    Rig rig;
    std::string text = rig.offer("1.3.0").dump();
    // One byte less than in the failing case above, so the two together fix the limit exactly.
    text.append(65'536 - text.size(), ' ');
    rig.serve(text);
    run_update_check(rig.shared, rig.config);
    EXPECT_EQ(rig.state(), "newer");
}

// A check that started earlier but answers later must not replace a newer check's result.
TEST(UpdateCheckHttpsRig, OnlyTheLatestCheckPublishes) {
    Rig rig;
    rig.serve(rig.offer("1.3.0").dump());
    HttpsReply slow;
    slow.head_delay = 1500ms;
    rig.server->script({slow});
    std::thread first([&] { run_update_check(rig.shared, rig.config); });
    // The first check must have taken the slow reply before anything else happens. Otherwise the
    // second check could receive the delay, or start first and be the older of the two.
    rig.wait_for_requests(1);
    // The running version, so the second check gives "current", which can be told apart from the
    // "newer" an offer of 1.3.0 would give.
    rig.serve(rig.offer("1.2.1").dump());
    run_update_check(rig.shared, rig.config);
    // Read once while the first check may still be waiting and again after it has ended: the
    // second result is there, and the late answer did not replace it.
    EXPECT_EQ(rig.state(), "current");
    first.join();
    EXPECT_EQ(rig.state(), "current");
    EXPECT_FALSE(rig.published_offer().has_value());
    // Both runs are counted, including the one whose result was dropped.
    EXPECT_EQ(rig.shared.update_check_generation.load(), 2u);
}

TEST(UpdateCheckHttpsRig, QuitWhileStalledPublishesNothing) {
    Rig rig;
    rig.serve(rig.offer("1.3.0").dump());
    // A known earlier result. The served manifest would turn it into "newer" and an error into
    // "failed", so finding it unchanged proves that nothing was published.
    rig.shared.update_check_state.with_lock([](auto &slot) { slot = "current"; });
    // Limits far beyond the bound below, so only noticing quit can end the check in time.
    rig.config.whole_limit = 120s;
    rig.config.head_limit = 120s;
    HttpsReply stalled;
    stalled.head_delay = 60s;
    rig.server->script({stalled});
    const auto started = std::chrono::steady_clock::now();
    std::thread check([&] { run_update_check(rig.shared, rig.config); });
    // Makes sure that quit arrives while the check is waiting for the response head, not before it
    // has sent its request.
    rig.wait_for_requests(1);
    rig.shared.quit = true;
    check.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(rig.state(), "current");
}

TEST(UpdateCheckHttpsRig, ManualCheckWhileOneRunsStartsNothing) {
    Rig rig;
    rig.serve(rig.offer("1.3.0").dump());
    HttpsReply slow;
    slow.head_delay = 1000ms;
    rig.server->script({slow});
    start_update_check(rig.shared, rig.config);
    // Called straight after the start, so the running flag must already be set when
    // start_update_check returns. The result is true when a check was already running, false when
    // this call started one, and an error when it could not.
    auto again = start_manual_update_check(rig.shared, rig.config);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(*again);
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The state is read as soon as the flag clears, so a check has to publish its result before it
    // clears the flag.
    while (rig.shared.update_check_running.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rig.state(), "newer");
    EXPECT_EQ(rig.server->requests().size(), 1u);

    // With no check running, the same call now starts one and returns false.
    auto manual = start_manual_update_check(rig.shared, rig.config);
    ASSERT_TRUE(manual.has_value()) << manual.error();
    EXPECT_FALSE(*manual);
    rig.shared.quit = true;
    // The workers are moved out under the lock and joined after it is released, so a worker that
    // needs the pool's lock while finishing is not blocked by the join.
    for (auto &worker : rig.shared.ipc_workers.with_lock(
             [](std::vector<WorkerThread> &pool) { return std::exchange(pool, {}); }))
        join_worker(worker, "IPC service");
    auto refused = start_manual_update_check(rig.shared, rig.config);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Quillsong is shutting down");
    // A refused start must leave the flag clear, or later calls would take a check to be running.
    EXPECT_FALSE(rig.shared.update_check_running.load());
}

// The check runs on an IPC service thread of its own name, and a full pool says so.
TEST(UpdateCheckHttpsRig, CheckThreadIsNamedAndAFullPoolIsReported) {
    Rig rig;
    rig.serve(rig.offer("1.3.0").dump());
    HttpsReply slow;
    // Keeps the check alive for about a second, long enough for the polling below to find its
    // thread.
    slow.head_delay = 1000ms;
    rig.server->script({slow});
    start_update_check(rig.shared, rig.config);
    // The system keeps 15 bytes of a thread's name.
    const auto check_thread_seen = [] {
        // Linux lists one directory per thread here, with the name in "comm". A thread that ends
        // during the scan leaves an empty name, which does not match.
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "quillsong-updat")
                return true;
        }
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool seen = false;
    while (!seen && rig.shared.update_check_running.load() &&
           std::chrono::steady_clock::now() < until) {
        seen = check_thread_seen();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(seen);
    // Waits for the check to end before the pool is filled: all the spawns below must succeed, so
    // the finished worker may no longer count toward the limit.
    while (rig.shared.update_check_running.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rig.state(), "newer");

    std::promise<void> release;
    // Each worker holds a copy of the shared future, so a single set_value lets all of them go.
    const auto released = release.get_future().share();
    for (std::size_t i = 0; i < WorkerPools::ipc_pool_limit; ++i)
        ASSERT_TRUE(webui::spawn_ipc_worker(rig.shared, "quillsong-test", [released] {
                        released.wait();
                    }).has_value());
    auto refused = start_manual_update_check(rig.shared, rig.config);
    // Comes before the ASSERT, which would leave the test on failure, so that the workers are not
    // left waiting.
    release.set_value();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "IPC service worker limit (16) is busy");
    // The start failed for want of a worker, and the flag has to be given back in that case too.
    EXPECT_FALSE(rig.shared.update_check_running.load());
    for (auto &worker : rig.shared.ipc_workers.with_lock(
             [](std::vector<WorkerThread> &pool) { return std::exchange(pool, {}); }))
        join_worker(worker, "IPC service");
}

TEST(UpdateCheckHttpsRig, MaintenanceChecksAtOnceAndEveryPeriod) {
    Rig rig;
    rig.serve(rig.offer("1.2.1").dump());
    // Three requests mean one at once and two after further periods, so about 400 ms pass before
    // the wait below ends.
    rig.config.period = 200ms;
    std::stop_source stop;
    std::thread maintenance(
        [&] { periodic_update_check(rig.shared, rig.config, stop.get_token()); });
    rig.wait_for_requests(3);
    stop.request_stop();
    // Once this loop has ended it can add no more workers, so the pool taken out below is
    // complete.
    maintenance.join();
    rig.shared.quit = true;
    for (auto &worker : rig.shared.ipc_workers.with_lock(
             [](std::vector<WorkerThread> &pool) { return std::exchange(pool, {}); }))
        join_worker(worker, "IPC service");
}

TEST(ReleaseVersion, ParsesThreeBoundedNumbers) {
    EXPECT_EQ(parse_release_version("1.10.0"), (ReleaseVersionNumbers{1, 10, 0}));
    // The largest value of an unsigned 64-bit number is accepted; the list below has the next one,
    // ending in 616, which would overflow. The entry with a long run of leading zeros is refused
    // although its value is only 1.
    EXPECT_EQ(parse_release_version("0.0.18446744073709551615"),
              (ReleaseVersionNumbers{0, 0, 18446744073709551615ull}));
    for (const char *bad :
         {"", "1.2", "1.2.3.4", "1..3", " 1.2.3", "1.2.3 ", "+1.2.3", "1.2.3-beta", "v1.2.3",
          "1.2.18446744073709551616", "1.2.000000000000000000001"}) {
        EXPECT_FALSE(parse_release_version(bad).has_value()) << bad;
    }
}

} // namespace
