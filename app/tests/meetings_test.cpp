/*
 * Exercises local meetings layer by layer: the handle that callers use, the page JSON and message
 * arguments, the searchable catalogue, the service loop on its own thread, and the port for page
 * requests. A request goes through MeetingServiceHandle and a bounded channel to
 * run_meeting_service; the answer comes back as a published page object and a higher generation
 * number, which the tests wait on. Test, service and worker threads share the handle's busy flag,
 * cancel flag and active meeting. Handle replacements, stop source and parking switch must be set
 * before start_service, because the service thread picks them up there.
 */
#include "app/meetings/meeting_catalogue.h"
#include "app/meetings/meeting_page.h"
#include "app/meetings/meeting_pipeline.h"
#include "app/meetings/meeting_service.h"
#include "app/meetings/meeting_service_handle.h"
#include "app/meetings/service_meeting_port.h"
#include "core/log.h"
#include "core/sys.h"
#include "core/thread.h"
#include "meeting/export.h"
#include "meeting/search.h"
#include "meeting/store.h"
#include "meeting/tests/fixtures.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace quillsong;
using namespace quillsong::meetings;
using namespace std::chrono_literals;
using meeting::Meeting;
using meeting::MeetingStatus;
using meeting::MeetingStore;
using meeting::testing_fixtures::rich_meeting;
using meeting::testing_fixtures::segment;
using meeting::testing_fixtures::valid_meeting;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// An upper bound for a wait, not a delay: waits return as soon as their condition holds, so the
// full time is spent only by a test that is about to fail.
constexpr auto deadline = 20s;

// The error text of a result, or a marker when it succeeded (so a wrong success fails the
// comparison instead of reading an absent error).
template <class T> std::string error_text(const Result<T, std::string> &result) {
    return result ? std::string("<succeeded>") : result.error();
}
template <class T> std::string error_text(const QResult<T> &result) {
    return result ? std::string("<succeeded>") : result.error().display();
}

// The cancel flag is left unset here, because the handle puts its own flag into the request when
// it claims the meeting.
StartLive live_request(std::string title) {
    StartLive request;
    request.title = std::move(title);
    return request;
}

// Polls cond until it holds or the deadline passes.
bool eventually(const std::function<bool()> &cond) {
    return quillsong::testing::eventually(cond, deadline, 2ms);
}

// A gate a thread waits at until the test opens it; every wait has the test's deadline.
class Gate {
public:
    // The flag stays set once opened, so a thread that reaches the gate later passes without
    // blocking. It changes under the mutex so that a waiter cannot check it and then miss the
    // notification.
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    // Announces the arrival before blocking, under the same mutex that wait_for_waiter() uses, so
    // the test cannot miss it. Returns false if the deadline passes first; the service hook
    // ignores that result, so a gate left shut delays the service thread but does not hold it for
    // ever.
    bool wait() {
        std::unique_lock lock(m_mutex);
        m_waiting = true;
        m_cv.notify_all();
        return m_cv.wait_for(lock, deadline, [&] { return m_open; });
    }
    // Tells that some thread has arrived at the gate, which may have left again since, because
    // m_waiting is not reset.
    bool wait_for_waiter() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, deadline, [&] { return m_waiting; });
    }

private:
    // Guards both flags. One condition variable serves both directions, so each wait needs its own
    // predicate to tell the two notifications apart.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
    bool m_waiting = false;
};

// Whether a thread of this process still carries the OS name of the given thread name.
bool thread_named_exists(std::string_view name) {
    // Linux keeps at most 15 bytes of a thread name, while "quillsong-live-meeting" has 22. The
    // wanted name therefore goes through os_thread_name() before it is compared with what the
    // kernel reports.
    const auto wanted = os_thread_name(name);
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        auto comm = read_file(task.path() / "comm");
        // The kernel ends comm with a newline, which would make every comparison fail.
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (comm == wanted)
            return true;
    }
    return false;
}

// A meeting stored as given (ids, times and transcript kept), as a finished worker leaves it.
void place(const MeetingStore &store, const Meeting &m) {
    // The directory is made first, one level deep, so the store root must exist already. The
    // transcript is written by a call of its own after the meeting is saved.
    const auto dir = store.root() / m.id;
    fs::create_directory(dir);
    const auto saved = store.save(m);
    // A failed ASSERT leaves this helper only. The calling test goes on, so its later checks may
    // fail as a consequence of this one.
    ASSERT_TRUE(saved) << saved.error().display();
    ASSERT_TRUE(store.replace_transcript(m.id, m.transcript));
}

// The export fixture with every speaker of its transcript listed, as the store requires.
Meeting storable_rich() {
    auto m = rich_meeting();
    m.speakers.push_back({"ghost", "Guest", meeting::SpeakerSource::Imported});
    return m;
}

// Gives a copy its own id, start and change time. With n = 2 the id is "1700000000002-4242-2" and
// the creation time 1700000000002. Two-digit padding keeps the first part of the id at 13 digits
// and equal to that time for n from 0 to 99. The change time is passed separately because it
// decides the place in the list.
Meeting numbered(const Meeting &base, int n, std::uint64_t updated) {
    Meeting m = base;
    m.id = fmt::format("17000000000{:02}-4242-{}", n, n);
    m.created_at_ms = m.started_at_ms = 1700000000000 + static_cast<std::uint64_t>(n);
    m.updated_at_ms = updated;
    return m;
}

// A fake recording worker: it becomes the active meeting, then waits until the test lets it end
// or its cancel flag is set, and ends the way a real worker does.
struct FakeWorker {
    // These counters are atomic because the worker thread raises them while the test polls them.
    std::atomic<int> started{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> ended{0};
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by mutex. It counts releases instead of holding a flag: worker number n ends once
    // the count reaches n, so a release made early is not lost, and the first release does not
    // also end the second worker.
    int releases = 0;

    void release() {
        {
            std::lock_guard lock(mutex);
            ++releases;
        }
        cv.notify_all();
    }

    // The worker function keeps a pointer to this object, so the object must outlive each worker
    // that runs it. The tests ensure that by waiting for ended or by joining the service before
    // they return.
    MeetingWorkers workers() {
        MeetingWorkers out;
        out.live = [this](StartLive, MeetingWorkerContext context) {
            // Numbers workers from 1 in the order they start; the number is compared with releases
            // below.
            const int number = ++started;
            context.handle->set_active_meeting(valid_meeting().id);
            // The cancel flag wakes nobody: like a real worker, this one looks at it often.
            const auto end = std::chrono::steady_clock::now() + deadline;
            // wait_for gives up the mutex while it sleeps, so release() can get in. Each round
            // lasts at most about 5 ms, which bounds how late a cancel is noticed, and the loop
            // itself stops at the deadline so that a forgotten release cannot block the join for
            // ever.
            for (std::unique_lock lock(mutex); std::chrono::steady_clock::now() < end;) {
                if (cv.wait_for(lock, 5ms, [&] { return releases >= number; }) ||
                    context.cancel->load())
                    break;
            }
            // Counted after the loop and before ended is raised, so a test that has seen ended can
            // read cancelled at once. A worker that was both released and cancelled counts as
            // cancelled.
            if (context.cancel->load())
                ++cancelled;
            // Busy is given up last. Once it is free another start can be accepted, and clearing
            // the active meeting after that point could wipe the next meeting's id and its waiting
            // bookmarks.
            context.handle->set_active_meeting(std::nullopt);
            context.handle->transcribing().store(false);
            context.handle->clear_cancel_flag(context.cancel);
            context.handle->release_busy();
            // The last access to this object: a test may let the FakeWorker go out of scope as
            // soon as it has seen this count.
            ++ended;
        };
        return out;
    }
};

// Runs the real service on its own thread over a store in a temporary directory. The test opens
// the same directory through a second MeetingStore, to put meetings there before the start and to
// check on disk what the service wrote.
class MeetingServiceThreads : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = MeetingStore::open(m_temp / "meetings");
        ASSERT_TRUE(opened);
        m_store.emplace(std::move(*opened));
    }
    // Runs after a failed ASSERT in a test body too, so the service thread is ended before the
    // members its hook uses are destroyed.
    void TearDown() override { stop_service(); }

    const MeetingStore &store() const { return *m_store; }

    // Starts the service and returns after its first publish. The thread takes the current
    // m_handle and a token of the current m_stop, so a test that wants others must replace them
    // before this call.
    void start_service(MeetingWorkers workers = {}) {
        auto [sender, receiver] = channel<MeetingRequest>(meeting_request_capacity);
        MeetingServiceOptions options;
        options.store_root = m_temp / "meetings";
        options.workers = std::move(workers);
        // A fixed clock makes written times comparable. The value is later than the change times
        // the service tests store, so a meeting the service changes moves to the top of the list.
        options.now_ms = [] { return std::uint64_t{1700009999000}; };
        // Parks the service inside its first Search. The tests of the once flag come last in the
        // condition, so other requests do not use up the single park. m_park_on is a plain bool
        // and must be set before the thread is created.
        options.before_request = [this](const MeetingRequest &request) {
            if (m_park_on && std::holds_alternative<Search>(request) &&
                !m_parked_once.exchange(true))
                m_park.wait();
        };
        // The lambda is mutable because the service takes over the captured options and receiver
        // by move.
        auto thread = spawn_thread(
            "quillsong-meetings", [options = std::move(options), receiver = std::move(receiver),
                                   handle = m_handle, stop = m_stop.get_token()]() mutable {
                run_meeting_service(std::move(options), std::move(receiver), handle, stop);
            });
        ASSERT_TRUE(thread);
        m_thread = std::move(*thread);
        // Requests are refused as not ready until the sender is installed, so this comes before
        // any test can send one.
        m_handle->install_sender(std::move(sender));
        // The first publish brings a fresh handle from generation 0 to 1. Waiting for it keeps it
        // from being mistaken for the answer to the first request.
        ASSERT_TRUE(eventually([&] { return m_handle->generation() >= 1; }));
    }

    // Closing the channel is what ends the service loop. Waiting with a deadline before the join
    // turns a service that hangs into a failed check, and the joinable() test covers a service
    // that was not started or has been joined by the test.
    void stop_service() {
        m_handle->close_sender();
        if (m_thread.joinable()) {
            ASSERT_TRUE(m_thread.wait_for(deadline));
            EXPECT_FALSE(m_thread.join());
        }
    }

    // Sends a request and waits for the publish that answers it.
    Json request(MeetingRequest r) {
        // The generation is read before sending, since the answer may be published before send()
        // even returns. Any publish satisfies the wait, so this fits only while nothing else
        // publishes; the crash test below expects two publishes and counts them itself.
        const auto before = m_handle->generation();
        EXPECT_TRUE(m_handle->send(std::move(r)));
        EXPECT_TRUE(eventually([&] { return m_handle->generation() > before; }));
        return m_handle->page_object();
    }

    // Declared first and therefore destroyed last, after the store that lives inside the
    // directory.
    TempDir m_temp;
    std::optional<MeetingStore> m_store;
    std::shared_ptr<MeetingServiceHandle> m_handle = std::make_shared<MeetingServiceHandle>();
    // The second way to end the service, next to closing the channel; its token is handed over in
    // start_service().
    std::stop_source m_stop;
    WorkerThread m_thread;
    bool m_park_on = false;
    // Atomic because the service thread sets it in the hook.
    std::atomic<bool> m_parked_once{false};
    Gate m_park;
};

// Keeps the order of the page, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> listed_ids(const Json &page) {
    std::vector<std::string> ids;
    for (const auto &row : page["meetings"])
        ids.push_back(row["id"]);
    return ids;
}

} // namespace

// ---- handle -------------------------------------------------------------------------------------

TEST(MeetingServiceHandle, AStatePublishShowsTheFlagsAsTheyAreWhenStored) {
    const auto busy = std::make_shared<std::atomic<bool>>(false);
    MeetingServiceHandle handle(busy);
    // Built while a worker ran, stored after it ended.
    const nlohmann::json built = {{"ready", true}, {"active", true}, {"transcribing", true}};
    handle.publish_state(built);
    EXPECT_EQ(handle.page_object()["active"], false);
    EXPECT_EQ(handle.page_object()["transcribing"], false);
    EXPECT_EQ(handle.page_object()["ready"], true);
    EXPECT_EQ(handle.generation(), 1u);
    // The opposite direction: the object says false and the flags say true. Merely combining the
    // built values with the flags by a logical and would pass the first half and fail here.
    busy->store(true);
    handle.transcribing().store(true);
    handle.publish_state({{"ready", true}, {"active", false}, {"transcribing", false}});
    EXPECT_EQ(handle.page_object()["active"], true);
    EXPECT_EQ(handle.page_object()["transcribing"], true);
    EXPECT_EQ(handle.generation(), 2u);
}

// A start first claims the meeting, then sends. The test walks through the states of that claim:
// refused without a sender, held after a successful send, refused for a second caller, cancelled,
// and at last cleared.
TEST(MeetingServiceHandle, SubmitClaimsBusyOnceAndUndoesAFailedSend) {
    MeetingServiceHandle handle;
    // Without a sender nothing is claimed.
    auto refused = handle.start_live(live_request("Sync"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused), service_not_ready_text);
    EXPECT_FALSE(handle.busy().load());
    EXPECT_FALSE(handle.cancel_flag());
    EXPECT_EQ(error_text(handle.stop()), nothing_to_stop_text);

    auto [sender, receiver] = channel<MeetingRequest>(meeting_request_capacity);
    handle.install_sender(sender);
    ASSERT_TRUE(handle.start_live(live_request("Sync")));
    EXPECT_TRUE(handle.busy().load());
    // Worker and stop() have to share one flag object. If the request carried another one, stop()
    // would set a flag that no worker looks at.
    const auto flag = handle.cancel_flag();
    ASSERT_TRUE(flag);
    // The request carries the flag the handle holds.
    auto sent = receiver.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::get<StartLive>(*sent).cancel, flag);

    // A second start, live or import, is refused before the channel.
    EXPECT_EQ(error_text(handle.start_live(live_request("Again"))), busy_meeting_text);
    EXPECT_EQ(error_text(handle.import_file(Import{"/tmp/a.wav", "A", "en", {}})),
              busy_meeting_text);
    // The empty channel shows that the refusal came from the handle itself, before anything was
    // queued for the service.
    EXPECT_FALSE(receiver.try_recv());
    EXPECT_EQ(handle.cancel_flag(), flag);

    // stop() sets the flag but leaves it in the slot, so the worker that ends is the one to clear
    // it.
    ASSERT_TRUE(handle.stop());
    EXPECT_TRUE(flag->load());

    // Only the flag the slot holds is cleared.
    EXPECT_FALSE(handle.clear_cancel_flag(make_cancel_flag()));
    EXPECT_EQ(handle.cancel_flag(), flag);
    EXPECT_TRUE(handle.clear_cancel_flag(flag));
    EXPECT_FALSE(handle.cancel_flag());
}

TEST(MeetingServiceHandle, AFullOrEndedChannelIsBusyAndAFailedStartIsUndone) {
    // Whoever shares the busy flag is told of each change, seeing the flag already changed.
    const auto busy = std::make_shared<std::atomic<bool>>(false);
    // Declared before the handle because the callback refers to it.
    std::vector<bool> told;
    MeetingServiceHandle handle(busy, [&] { told.push_back(busy->load()); });
    auto [sender, receiver] = channel<MeetingRequest>(meeting_request_capacity);
    handle.install_sender(std::move(sender));
    // Nobody reads the receiver, so this fills the channel exactly. The next send must come back
    // with an error instead of blocking the caller.
    for (std::size_t i = 0; i < meeting_request_capacity; ++i)
        ASSERT_TRUE(handle.send(Select{"1700000000000-1-1"})) << i;
    EXPECT_EQ(error_text(handle.send(Select{"1700000000000-1-1"})), service_busy_text);

    // The claim is made before the send is tried, so a full channel has to undo it. Both steps are
    // announced, which gives the recorded values true, then false.
    const auto earlier = make_cancel_flag();
    auto failed = handle.submit(live_request("Sync"), earlier);
    EXPECT_EQ(error_text(failed), service_busy_text);
    EXPECT_FALSE(handle.busy().load());
    EXPECT_FALSE(handle.cancel_flag());
    EXPECT_EQ(told, (std::vector<bool>{true, false}));

    // A service that has ended reads as busy too.
    { auto gone = std::move(receiver); }
    // The receiver was moved into an inner scope and destroyed at its closing brace. A send that
    // fails on an existing sender reads as busy; only after close_sender() removes the sender does
    // the text change to not ready.
    EXPECT_EQ(error_text(handle.send(Search{"x"})), service_busy_text);
    handle.close_sender();
    EXPECT_EQ(error_text(handle.send(Search{"x"})), service_not_ready_text);
}

TEST(MeetingServiceHandle, EndingTheActiveMeetingDropsItsWaitingBookmarks) {
    MeetingServiceHandle handle;
    handle.set_active_meeting("1700000000000-1-1");
    handle.pending_bookmarks().with_lock([](auto &waiting) { waiting.push_back({"a", 5}); });
    // Setting the same id again is not an end, so the waiting bookmark must survive it. Setting no
    // meeting drops the list, so that bookmarks of one recording cannot end up in the next.
    handle.set_active_meeting("1700000000000-1-1");
    EXPECT_EQ(handle.pending_bookmarks().with_lock([](auto &w) { return w.size(); }), 1u);
    handle.set_active_meeting(std::nullopt);
    EXPECT_EQ(handle.pending_bookmarks().with_lock([](auto &w) { return w.size(); }), 0u);
    const auto before = handle.generation();
    // publish_json() stores the object exactly as given, without adding the active and
    // transcribing keys that publish_state() fills in.
    handle.publish_json(Json{{"a", 1}});
    EXPECT_EQ(handle.generation(), before + 1);
    EXPECT_EQ(handle.page_object(), (Json{{"a", 1}}));
}

// ---- page object and arguments ------------------------------------------------------------------

TEST(MeetingPage, FixedObjectsAndTheFullObjectMatchTheirGolden) {
    EXPECT_EQ(not_ready_page_object(),
              Json::parse(R"({"ready": false, "active": false, "transcribing": false,
                  "meetings": [], "detail": null, "search": [], "error": null,
                  "notice": "Preparing local meetings…"})"));
    EXPECT_EQ(store_unavailable_page_object("disk gone"),
              Json::parse(R"({"ready": false, "active": false, "transcribing": false,
                  "meetings": [], "detail": null, "search": [],
                  "error": "Could not open local meetings: disk gone", "notice": null})"));

    // With no rows and no selected meeting the object still carries its keys, as empty arrays,
    // null or zero. The last two arguments are the error and the notice.
    const Json empty = meeting_page_json({}, nullptr, Json::array(), std::nullopt, std::nullopt);
    EXPECT_EQ(empty["meetings"], Json::array());
    EXPECT_EQ(empty["detail"], nullptr);
    EXPECT_EQ(empty["phase"], "idle");
    EXPECT_EQ(empty["elapsed_ms"], 0);
    EXPECT_EQ(empty["privacy"], meetings_privacy_text);

    // A rich meeting in detail (open end, summary with and without owners), a plain one listed,
    // and a search hit on the title (no segment).
    auto rich = rich_meeting();
    // An action item without its two optional values, so the golden file also covers how absent
    // values are written.
    rich.summary->action_items.push_back({"Follow up.", std::nullopt, std::nullopt, {1, 0, "x"}});
    rich.status = MeetingStatus::Recording;
    const auto plain = valid_meeting();
    // The rows are built by hand from the same meetings, so the page format is tested without a
    // store on disk.
    std::vector<meeting::MeetingListEntry> rows = {
        {rich.id, rich.title, rich.language, rich.source, rich.created_at_ms, rich.updated_at_ms,
         rich.duration_ms, rich.segment_count, rich.status},
        {plain.id, plain.title, plain.language, plain.source, plain.created_at_ms,
         plain.updated_at_ms, plain.duration_ms, plain.segment_count, plain.status}};
    const auto hits = search_hits_json(
        {meeting::SearchHit{std::nullopt, std::nullopt, plain.id, plain.title, "Weekly sync", 30},
         meeting::SearchHit{2, 1500, rich.id, rich.title, "We decided", 9}});
    const Json page = meeting_page_json(rows, &rich, hits, std::nullopt, "Meeting renamed.");
    const auto golden_file =
        fs::path(QUILLSONG_SOURCE_DIR) / "app/tests/data/meetings/page_object.json";
    // The comparison is on text, so indentation and key order count. nlohmann::json keeps object
    // keys sorted by default, which makes the output repeatable.
    const auto text = page.dump(2);
    // With the variable set to exactly 1 the golden file in the source tree is rewritten first,
    // and the comparison after it then checks the text against itself. A run in that mode shows
    // nothing about a regression.
    if (const char *update = std::getenv("QUILLSONG_UPDATE_GOLDEN");
        update != nullptr && std::string_view(update) == "1")
        write_file(golden_file, text);
    EXPECT_EQ(text, read_file(golden_file));
}

TEST(MeetingPage, MessageArgumentRules) {
    const std::string id = "1700000000000-42-7";
    const std::string unsafe = "meeting data is invalid: unsafe meeting identifier";
    struct Case {
        const char *message;
        std::string outcome; // the error text, or the request in a short form
    };
    // Turns success and failure into one string, so a table row needs a single expected value. The
    // brackets make leading and trailing spaces visible.
    const auto rename = [](const Json &m) -> std::string {
        auto r = parse_meeting_rename_args(m);
        return r ? "rename " + r->id + " [" + r->title + "]" : r.error();
    };
    const std::string title_513(513, 'a');
    // An id needs three parts, the first with 13 digits: 12 digits or a fourth part are refused. A
    // missing id or one that is not a string gives the same text as a malformed one.
    const std::vector<Case> renames = {
        {R"({"id": "1700000000000-42-7", "title": "  Plan  "})", "rename " + id + " [Plan]"},
        {R"({"id": "170000000000-42-7", "title": "Plan"})", unsafe},
        {R"({"title": "Plan"})", unsafe},
        {R"({"id": 5, "title": "Plan"})", unsafe},
        {R"({"id": "1700000000000-42-7-1", "title": "Plan"})", unsafe},
        {R"({"id": "1700000000000-42-7", "title": "   "})", "Enter a meeting title."},
        {R"({"id": "1700000000000-42-7", "title": 3})", "Enter a meeting title."},
    };
    for (const auto &c : renames)
        EXPECT_EQ(rename(Json::parse(c.message)), c.outcome) << c.message;
    // The message holds 514 characters and still passes, because the limit of 512 applies after
    // trimming. One more character inside the trimmed title is refused, with the same text as an
    // empty title.
    EXPECT_EQ(rename(Json{{"id", id}, {"title", " " + std::string(512, 'a') + " "}}),
              "rename " + id + " [" + std::string(512, 'a') + "]");
    EXPECT_EQ(rename(Json{{"id", id}, {"title", title_513}}), "Enter a meeting title.");

    const auto speaker = [](const Json &m) -> std::string {
        auto r = parse_rename_speaker_args(m);
        return r ? "speaker [" + r->speaker_id + "] [" + r->label + "]" : r.error();
    };
    // The speaker id is compared with stored ids and is kept as sent, spaces included, while the
    // label is trimmed.
    const std::vector<Case> speakers = {
        {R"({"id": "1700000000000-42-7", "speaker_id": " mic ", "label": " Ana "})",
         "speaker [ mic ] [Ana]"},
        {R"({"id": "1700000000000-42-7", "speaker_id": "", "label": "Ana"})",
         "Missing speaker identifier."},
        {R"({"id": "1700000000000-42-7", "label": "Ana"})", "Missing speaker identifier."},
        {R"({"id": "1700000000000-42-7", "speaker_id": "mic", "label": "   "})",
         "Enter a speaker name up to 128 bytes."},
        {R"({"id": "bad", "speaker_id": "mic", "label": "Ana"})", unsafe},
    };
    for (const auto &c : speakers)
        EXPECT_EQ(speaker(Json::parse(c.message)), c.outcome) << c.message;
    // An id of 129 bytes is reported as missing, the same as an empty one.
    EXPECT_EQ(speaker(Json{{"id", id}, {"speaker_id", std::string(129, 's')}, {"label", "A"}}),
              "Missing speaker identifier.");
    EXPECT_EQ(speaker(Json{{"id", id}, {"speaker_id", "mic"}, {"label", std::string(129, 'x')}}),
              "Enter a speaker name up to 128 bytes.");

    const auto bookmark = [](const Json &m) -> std::string {
        auto r = parse_bookmark_args(m);
        return r ? fmt::format("bookmark {} [{}]", r->at_ms, r->label) : r.error();
    };
    // Position and label fall back instead of failing: a negative, fractional or absent position
    // becomes 0, and a label that is absent or not a string becomes "Bookmark". Only a bad id is
    // an error. The label is not trimmed on this path, unlike that of a bookmark made while
    // recording.
    const std::vector<Case> bookmarks = {
        {R"({"id": "1700000000000-42-7", "at_ms": 1200, "label": " Demo "})",
         "bookmark 1200 [ Demo ]"},
        {R"({"id": "1700000000000-42-7"})", "bookmark 0 [Bookmark]"},
        {R"({"id": "1700000000000-42-7", "at_ms": -5, "label": 7})", "bookmark 0 [Bookmark]"},
        {R"({"id": "1700000000000-42-7", "at_ms": 2.5, "label": "x"})", "bookmark 0 [x]"},
        {R"({"id": "x", "label": "x"})", unsafe},
    };
    for (const auto &c : bookmarks)
        EXPECT_EQ(bookmark(Json::parse(c.message)), c.outcome) << c.message;
    // 256 characters are kept, counted as characters.
    std::string long_label;
    // Each é takes two bytes in UTF-8, so the label has 300 characters in 600 bytes. The
    // finished-meeting path keeps 256 characters, which is 512 bytes.
    for (int i = 0; i < 300; ++i)
        long_label += "é";
    EXPECT_EQ(parse_bookmark_args(Json{{"id", id}, {"label", long_label}})->label.size(), 512u);

    // While recording, the label is trimmed and cut to 256 bytes at a character boundary.
    EXPECT_EQ(*pending_bookmark_label("  Demo  "), "Demo");
    // The limit here counts bytes: 128 two-byte characters fill 256 exactly. With a leading "a"
    // the text is 1 + 127 * 2 = 255 bytes long, because one more byte would cut an é in half.
    EXPECT_EQ(pending_bookmark_label(long_label)->size(), 256u);
    EXPECT_EQ(pending_bookmark_label("a" + long_label)->size(), 255u);
    EXPECT_EQ(error_text(pending_bookmark_label("   ")), "Enter a bookmark label.");
    // The length is given explicitly since a string built from the literal alone would stop at the
    // zero byte. A label with such a byte inside is refused, not shortened.
    EXPECT_EQ(error_text(pending_bookmark_label(std::string("a\0b", 3))),
              "Enter a bookmark label.");

    // The format name is matched exactly, case included. "JSON", a number and a missing key all
    // fall back to Markdown without an error.
    const std::vector<std::pair<Json, ExportChoice>> exports = {
        {Json{{"format", "json"}}, {"json", "JSON", ExportFormat::Json}},
        {Json{{"format", "txt"}}, {"txt", "Text", ExportFormat::Text}},
        {Json{{"format", "srt"}}, {"srt", "SubRip subtitles", ExportFormat::Srt}},
        {Json{{"format", "JSON"}}, {"md", "Markdown", ExportFormat::Markdown}},
        {Json{{"format", 3}}, {"md", "Markdown", ExportFormat::Markdown}},
        {Json::object(), {"md", "Markdown", ExportFormat::Markdown}},
    };
    for (const auto &[message, choice] : exports)
        EXPECT_EQ(export_choice(message), choice) << message.dump();
}

// ---- catalogue ----------------------------------------------------------------------------------

TEST(MeetingCatalogue, SearchGivesTheHitsOfAFullReloadAndFollowsChanges) {
    TempDir temp;
    auto store = MeetingStore::open(temp / "meetings");
    ASSERT_TRUE(store);
    std::vector<Meeting> meetings;
    meetings.push_back(numbered(valid_meeting(), 1, 1700000001000));
    meetings.push_back(numbered(storable_rich(), 2, 1700000003000));
    // Mixes scripts within one meeting and even within one word, because Chinese text has no
    // spaces to split words at and the index must still agree with the plain search.
    auto cjk = numbered(valid_meeting(), 3, 1700000002000);
    cjk.title = "设计会议";
    cjk.transcript = {segment(1, 0, 900, "mic", "我们讨论设计的预算。"),
                      segment(2, 900, 1800, "sys-1", "Budget review 中a文 next week.",
                              meeting::SpeakerSource::System)};
    meetings.push_back(cjk);
    // Equal scores are ordered by title, then by list order.
    auto twin = numbered(valid_meeting(), 4, 1700000001000);
    meetings.push_back(twin);
    for (const auto &m : meetings)
        place(*store, m);

    MeetingCatalogue catalogue;
    catalogue.reload(*store);
    // The reference answer: every listed meeting is read from disk again and searched without the
    // catalogue. They are loaded in list order because that order breaks the last ties.
    const auto reference = [&] {
        std::vector<Meeting> loaded;
        const auto rows = store->list();
        for (const auto &row : *rows)
            loaded.push_back(*store->load(row.id));
        return loaded;
    };
    // Chosen for the places where an index and a plain scan can drift apart: pieces from the
    // middle of a word, a single Chinese character, mixed scripts, capitals, punctuation alone, an
    // empty query and a word found nowhere.
    const std::vector<std::string> queries = {
        "weekly",         "Weekly sync", "decided", "we decided to", "budget",  "设计",
        "中文",           "设",          "eek",     "hello friday",  "?!",      "",
        "ship on friday", "notes",       "BOLD",    "review 中a文",  "eryone.", "xyzzy"};
    const auto compare = [&](const char *when) {
        const auto loaded = reference();
        for (const auto &query : queries)
            EXPECT_EQ(catalogue.search(query), meeting::search_meetings(query, loaded))
                << when << ": " << query;
    };
    compare("after reload");
    // Without this check two empty answers to every query would count as agreement.
    ASSERT_FALSE(catalogue.search("weekly").empty());

    // The catalogue does not watch the store, so a change is made in both places: saved on disk,
    // then passed to update(). The raised change time also moves the row to the top.
    auto renamed = *store->load(meetings[0].id);
    renamed.title = "Budget planning";
    renamed.updated_at_ms = 1700000009000;
    ASSERT_TRUE(store->save(renamed));
    catalogue.update(renamed);
    EXPECT_EQ(catalogue.rows(), *store->list());
    compare("after a rename");

    // Removing the meeting must take its words out of the index as well as its row out of the
    // list, which the second comparison checks against the disk.
    ASSERT_TRUE(store->delete_meeting(meetings[1].id));
    catalogue.remove(meetings[1].id);
    EXPECT_EQ(catalogue.rows(), *store->list());
    compare("after a delete");
    EXPECT_FALSE(catalogue.list_error());
}

// A changed or new row takes the place a stable sort of the whole list by latest change would
// give it, equal times included.
TEST(MeetingCatalogue, AChangedRowMovesWhereAStableSortPutsIt) {
    // The catalogue is never loaded from a store here: update() with an unknown id adds a row.
    MeetingCatalogue catalogue;
    std::vector<meeting::MeetingListEntry> expected;
    const auto change = [&](int n, std::uint64_t updated) {
        auto m = numbered(valid_meeting(), n, updated);
        // The time is part of the title, so a row that is in the right place but still holds old
        // contents is noticed.
        m.title = fmt::format("Meeting {} at {}", n, updated);
        catalogue.update(m);
        const meeting::MeetingListEntry row{m.id,          m.title,         m.language,
                                            m.source,      m.created_at_ms, m.updated_at_ms,
                                            m.duration_ms, m.segment_count, m.status};
        // The model changes a known row where it stands and puts a new one in front before
        // sorting. The stable sort then keeps that order among equal times, so a new row comes
        // before older rows with the same time.
        auto found = std::find_if(expected.begin(), expected.end(),
                                  [&](const auto &r) { return r.id == m.id; });
        if (found != expected.end())
            *found = row;
        else
            expected.insert(expected.begin(), row);
        std::stable_sort(expected.begin(), expected.end(), [](const auto &a, const auto &b) {
            return a.updated_at_ms > b.updated_at_ms;
        });
        EXPECT_EQ(catalogue.rows(), expected) << "meeting " << n << " at " << updated;
    };
    // The steps repeat times on purpose. After the first five the order is 5, 4, 3, 2, 1; the
    // unchanged updates of 3, 4 and 2 move nothing, and 6 at time 3 lands behind 5 but ahead of 4.
    // Later steps move rows up, down and into groups of equal times.
    const std::vector<std::pair<int, std::uint64_t>> changes = {
        {1, 1}, {2, 3}, {3, 3}, {4, 3}, {5, 5}, {3, 3}, {4, 3}, {2, 3}, {6, 3},
        {3, 9}, {5, 1}, {1, 3}, {4, 0}, {7, 3}, {6, 2}, {2, 4}, {7, 3}, {1, 9},
    };
    for (const auto &[n, updated] : changes)
        change(n, updated);
}

// Listing reads no transcript: meetings are indexed later, a few at a time in list order, and a
// search first indexes all that still wait. A change on disk after the listing therefore shows
// in every meeting not indexed before it, and in no other.
TEST(MeetingCatalogue, ListsFirstIndexesLaterAndSearchesOnlyAWholeIndex) {
    TempDir temp;
    auto store = MeetingStore::open(temp / "meetings");
    ASSERT_TRUE(store);
    // The change times rise with n, so the list starts with meeting 3 and that is the one indexed
    // first.
    for (int n = 1; n <= 3; ++n)
        place(*store, numbered(valid_meeting(), n, 1700000001000 + static_cast<std::uint64_t>(n)));

    MeetingCatalogue catalogue;
    catalogue.reload(*store);
    const auto rows = catalogue.rows();
    EXPECT_EQ(rows, *store->list());
    ASSERT_EQ(rows.size(), 3u);
    // True means that meetings still wait: one of the three is indexed now.
    EXPECT_TRUE(catalogue.index_some(1));

    // Adds a segment to every meeting on disk without telling the catalogue. Whether a meeting is
    // found by the new word then shows when its transcript was read.
    for (const auto &row : rows) {
        auto m = *store->load(row.id);
        m.transcript.push_back(segment(9, 5000, 6000, "mic", "Zebra crossing ahead."));
        m.segment_count = m.transcript.size();
        m.duration_ms = 6000;
        ASSERT_TRUE(store->append_segment(m.id, m.transcript.back()));
        ASSERT_TRUE(store->save(m));
    }
    std::vector<std::string> found;
    for (const auto &hit : catalogue.search("zebra"))
        found.push_back(hit.id);
    std::sort(found.begin(), found.end());
    std::vector<std::string> later{rows[1].id, rows[2].id};
    std::sort(later.begin(), later.end());
    EXPECT_EQ(found, later);
    // The first meeting was indexed before the change and still answers from it.
    EXPECT_EQ(catalogue.search("weekly").size(), 3u);
    // The search above had to index the remaining two, so nothing is left waiting.
    EXPECT_FALSE(catalogue.index_some(1));

    // An update while a meeting waits replaces the waiting load.
    catalogue.reload(*store);
    auto renamed = *store->load(rows[2].id);
    // The new title is passed to the catalogue but not saved. If this meeting were still loaded
    // from disk later, the old title would come back and the search for "budget" would find
    // nothing.
    renamed.title = "Budget planning";
    catalogue.update(renamed);
    // Two meetings wait after the update, and indexing two finishes them. Had the updated one
    // stayed in the queue, three would wait and this would return true.
    EXPECT_FALSE(catalogue.index_some(2));
    ASSERT_EQ(catalogue.search("budget").size(), 1u);
    EXPECT_EQ(catalogue.search("budget")[0].id, rows[2].id);
}

// ---- service ------------------------------------------------------------------------------------

TEST_F(MeetingServiceThreads, StartRecoversBeforeTheFirstPublish) {
    // A meeting left in the recording state without an end time is what a process that died while
    // recording leaves behind.
    auto running = numbered(valid_meeting(), 1, 1700000001000);
    running.status = MeetingStatus::Recording;
    running.ended_at_ms.reset();
    place(store(), running);
    place(store(), numbered(storable_rich(), 2, 1700000002000));

    start_service();
    const auto page = m_handle->page_object();
    EXPECT_EQ(page["ready"], true);
    EXPECT_EQ(page["error"], nullptr);
    EXPECT_EQ(page["notice"], nullptr);
    EXPECT_EQ(page["detail"], nullptr);
    // The running meeting was stored with the older change time and still comes first, because
    // recovery gave it the service's clock time. Seeing this on the first page shows that recovery
    // ran before that publish.
    ASSERT_EQ(listed_ids(page), (std::vector<std::string>{running.id, "1700000000002-4242-2"}));
    EXPECT_EQ(page["meetings"][0]["status"], "interrupted");
    EXPECT_EQ(page["meetings"][0]["updated_at_ms"], 1700009999000u);
}

TEST_F(MeetingServiceThreads, AStoreThatCannotOpenPublishesItsErrorAndEnds) {
    // A plain file stands where a directory is needed, so the store below it cannot be created.
    write_file(m_temp / "file", "x");
    // The sender is kept alive and the channel stays open, so the service returns because of the
    // store and not because its channel closed.
    auto [sender, receiver] = channel<MeetingRequest>(meeting_request_capacity);
    MeetingServiceOptions options;
    options.store_root = m_temp / "file" / "meetings";
    // The record goes to the meeting log target, where log filters for meetings find it.
    TempDir logs;
    const int fd = ::open((logs / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    log::set_stderr_fd(fd);
    // Runs on the test's own thread, which works because the service returns by itself when the
    // store does not open.
    run_meeting_service(std::move(options), std::move(receiver), m_handle, {});
    // The log is detached before the descriptor is closed, so that no later record is written to a
    // closed or reused descriptor.
    log::set_stderr_fd(-1);
    ::close(fd);
    EXPECT_NE(read_file(logs / "log")
                  .find("ERROR quillsong_app::meeting] could not open the meeting store: "),
              std::string::npos)
        << read_file(logs / "log");
    const auto page = m_handle->page_object();
    EXPECT_EQ(page["ready"], false);
    EXPECT_TRUE(page["error"].get<std::string>().starts_with("Could not open local meetings: "))
        << page.dump();
    EXPECT_FALSE(page.contains("privacy"));
}

TEST_F(MeetingServiceThreads, EveryRequestPublishesItsAnswer) {
    const auto plain = numbered(valid_meeting(), 1, 1700000001000);
    const auto rich = numbered(storable_rich(), 2, 1700000002000);
    place(store(), plain);
    place(store(), rich);
    start_service();

    // Search results stay through selects and renames until the next search.
    auto page = request(Search{"weekly"});
    ASSERT_EQ(page["search"].size(), 1u);
    EXPECT_EQ(page["search"][0]["id"], plain.id);
    EXPECT_EQ(page["search"][0]["segment_id"], nullptr);
    // Kept to compare with every later page until another search is sent.
    const auto hits = page["search"];

    page = request(Select{plain.id});
    EXPECT_EQ(page["detail"]["id"], plain.id);
    EXPECT_EQ(page["detail"]["segments"].size(), 2u);
    EXPECT_EQ(page["elapsed_ms"], plain.duration_ms);
    EXPECT_EQ(page["search"], hits);

    // error is the expected beginning of the text, as the rest depends on the cause, or null for
    // none. notice is compared whole.
    struct Case {
        MeetingRequest request;
        Json error;
        Json notice;
    };
    // The cases run in order on one meeting and build on each other. A failed request must give an
    // error without a notice and leave the stored meeting alone; the final Select shows that
    // neither text stays on the page.
    const std::vector<Case> cases = {
        {Rename{plain.id, "  Planning  "}, nullptr, "Meeting renamed."},
        {Rename{"1700000000099-1-1", "X"}, "Could not load meeting: ", nullptr},
        {Rename{plain.id, std::string(513, 'x')}, "Could not rename meeting: ", nullptr},
        {RenameSpeaker{plain.id, "sys-1", " Bo "}, nullptr, "Speaker renamed."},
        {RenameSpeaker{plain.id, "ghost", "Bo"}, "That speaker is no longer in this meeting.",
         nullptr},
        {RenameSpeaker{plain.id, "mic", std::string(129, 'b')},
         "Enter a speaker name up to 128 bytes.", nullptr},
        {RenameSpeaker{plain.id, "mic", "   "}, "Enter a speaker name up to 128 bytes.", nullptr},
        {AddBookmark{plain.id, 2000, std::string(300, 'k')}, nullptr, "Bookmark added."},
        {AddBookmark{plain.id, plain.duration_ms + 1, "late"}, "Could not add bookmark: ", nullptr},
        {Select{plain.id}, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        page = request(c.request);
        const auto index = c.request.index();
        if (c.error.is_string())
            EXPECT_TRUE(page["error"].is_string() &&
                        page["error"].get<std::string>().starts_with(c.error.get<std::string>()))
                << index << " " << page["error"];
        else
            EXPECT_EQ(page["error"], nullptr) << index;
        EXPECT_EQ(page["notice"], c.notice) << index;
        EXPECT_EQ(page["search"], hits) << index;
    }
    // Read from disk through the test's own store, so this checks what was saved and not just what
    // was published.
    const auto saved = *store().load(plain.id);
    EXPECT_EQ(saved.title, "Planning");
    EXPECT_EQ(saved.updated_at_ms, 1700009999000u);
    EXPECT_EQ(saved.speakers[1].label, "Bo");
    // One bookmark comes from the fixture and one was added. The one placed a millisecond past the
    // end of the meeting left nothing behind, and the label of 300 characters was cut to 256.
    ASSERT_EQ(saved.bookmarks.size(), 2u);
    EXPECT_EQ(saved.bookmarks[1], (meeting::Bookmark{2000, std::string(256, 'k')}));
    // The renamed meeting is the newest change and is found by its new title.
    EXPECT_EQ(listed_ids(page).front(), plain.id);
    EXPECT_EQ(page["meetings"][0]["title"], "Planning");
    // Finding the new title shows that a rename also reaches the search index.
    page = request(Search{"planning"});
    ASSERT_EQ(page["search"].size(), 1u);

    // Deleting the selected meeting deselects it.
    page = request(Delete{plain.id});
    EXPECT_EQ(page["notice"], "Meeting deleted from this device.");
    EXPECT_EQ(page["detail"], nullptr);
    EXPECT_EQ(listed_ids(page), std::vector<std::string>{rich.id});
    EXPECT_FALSE(fs::exists(store().root() / plain.id));
    page = request(Delete{plain.id});
    EXPECT_TRUE(page["error"].get<std::string>().starts_with("Could not delete meeting: "));
}

TEST_F(MeetingServiceThreads, ExportWritesANewFileOnlyAndLeavesNothingOnFailure) {
    const auto rich = numbered(storable_rich(), 2, 1700000002000);
    place(store(), rich);
    start_service();
    // Expected texts are made from the meeting as the store returns it, which is also what the
    // service can read.
    const auto loaded = *store().load(rich.id);

    struct Case {
        ExportFormat format;
        std::string expected;
    };
    const std::vector<Case> cases = {{ExportFormat::Markdown, meeting::export_markdown(loaded)},
                                     {ExportFormat::Text, meeting::export_text(loaded)},
                                     {ExportFormat::Srt, meeting::export_srt(loaded)},
                                     {ExportFormat::Json, *meeting::export_json(loaded)}};
    int n = 0;
    for (const auto &c : cases) {
        // Every target ends in .txt, which shows that the format is taken from the request and not
        // from the file name.
        const auto target = m_temp / fmt::format("out{}.txt", n++);
        const auto page = request(Export{rich.id, target, c.format});
        EXPECT_EQ(page["notice"], "Exported to " + target.string());
        EXPECT_EQ(read_file(target), c.expected);
    }

    // An existing target, or a link to one, is left as it was.
    const auto existing = m_temp / "existing.md";
    write_file(existing, "mine");
    // A link counts as an existing target. Writing through it would replace the contents of the
    // file it points to.
    fs::create_symlink(existing, m_temp / "link.md");
    for (const auto &target : {existing, m_temp / "link.md"}) {
        const auto page = request(Export{rich.id, target, ExportFormat::Markdown});
        EXPECT_EQ(page["error"], "The export target already exists; choose a new file name.");
        EXPECT_EQ(read_file(existing), "mine");
    }

    // A chosen name as long as the file system allows is exported under that name.
    const auto longest = m_temp / (std::string(250, 'n') + ".md");
    EXPECT_EQ(request(Export{rich.id, longest, ExportFormat::Text})["notice"],
              "Exported to " + longest.string());
    EXPECT_EQ(read_file(longest), meeting::export_text(loaded));

    // A write that fails part-way leaves neither the target nor a temporary file.
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto &entry : fs::directory_iterator(m_temp.path()))
            out.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before two listings are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto before_torn = names();
    {
        // Faults apply only to writes below the temporary directory. The first is limited to 10
        // and carries no error, and each later one fails with ENOSPC, so the export breaks after
        // it has begun. The answer is awaited inside this scope, so the hook and its counter are
        // still there while the service writes.
        int writes = 0;
        sys::ScopedFaultHook hook([&](sys::Call call, std::string_view subject) {
            if (call != sys::Call::Write || subject.find(m_temp.path().string()) != 0)
                return std::optional<sys::Fault>();
            if (writes++ == 0)
                return std::optional<sys::Fault>(sys::Fault{0, 10});
            return std::optional<sys::Fault>(sys::Fault{ENOSPC, {}});
        });
        const auto page = request(Export{rich.id, m_temp / "torn.md", ExportFormat::Markdown});
        EXPECT_TRUE(page["error"].get<std::string>().starts_with("Could not write export: "))
            << page["error"];
    }
    EXPECT_EQ(names(), before_torn);
    const auto page = request(Export{"1700000000099-1-1", m_temp / "none.md", ExportFormat::Text});
    EXPECT_TRUE(page["error"].get<std::string>().starts_with("meeting storage failed"))
        << page["error"];
}

TEST_F(MeetingServiceThreads, WhileAWorkerRunsChangesAreRefusedAndReadsServed) {
    const auto plain = numbered(valid_meeting(), 1, 1700000001000);
    place(store(), plain);
    FakeWorker worker;
    start_service(worker.workers());

    ASSERT_TRUE(m_handle->start_live(live_request("Sync")));
    ASSERT_TRUE(eventually([&] { return worker.started == 1; }));
    struct Case {
        MeetingRequest request;
        std::string error;
    };
    const std::vector<Case> refused = {
        {Delete{plain.id}, "Stop recording before deleting a meeting."},
        {Rename{plain.id, "New"}, "Stop the current meeting before renaming it."},
        {RenameSpeaker{plain.id, "mic", "Ana"},
         "Stop the current meeting before renaming a speaker."},
        {AddBookmark{plain.id, 1, "x"}, "Stop the current meeting before adding a bookmark."},
    };
    for (const auto &c : refused) {
        const auto page = request(c.request);
        EXPECT_EQ(page["error"], c.error);
        EXPECT_EQ(page["active"], true);
    }
    // The refusals must hold on disk too, not just in the text shown.
    EXPECT_EQ(store().load(plain.id)->title, plain.title);
    EXPECT_EQ(request(Select{plain.id})["detail"]["id"], plain.id);
    EXPECT_EQ(request(Search{"weekly"})["search"].size(), 1u);
    EXPECT_EQ(request(Export{plain.id, m_temp / "x.txt", ExportFormat::Text})["notice"],
              "Exported to " + (m_temp / "x.txt").string());

    // Stop asks the worker to end; once it has, changes are served again.
    ASSERT_TRUE(m_handle->stop());
    // stop() only sets a flag, so the end of the worker has to be awaited; FakeWorker looks at the
    // flag about every 5 ms.
    ASSERT_TRUE(eventually([&] { return worker.ended == 1; }));
    EXPECT_EQ(worker.cancelled, 1);
    // The worker raises ended while its thread is still running. Waiting until the thread name is
    // gone makes sure the next request finds a finished thread.
    ASSERT_TRUE(eventually([&] { return !thread_named_exists("quillsong-live-meeting"); }));
    const auto page = request(Rename{plain.id, "New"});
    EXPECT_EQ(page["notice"], "Meeting renamed.");
    EXPECT_EQ(page["active"], false);
}

TEST_F(MeetingServiceThreads, TheAppsMeetingFlagIsBusyWhileAWorkerRuns) {
    const auto app_flag = std::make_shared<std::atomic<bool>>(false);
    // The handle uses the given flag itself as its busy flag. It is replaced before the start
    // because the service thread receives the handle there.
    m_handle = std::make_shared<MeetingServiceHandle>(app_flag);
    FakeWorker worker;
    start_service(worker.workers());

    ASSERT_TRUE(m_handle->start_live(live_request("Sync")));
    // Already true when start_live() returns, before the worker has run, so no second start can
    // slip in between.
    EXPECT_TRUE(app_flag->load());
    ASSERT_TRUE(eventually([&] { return worker.started == 1; }));
    EXPECT_EQ(error_text(m_handle->start_live(live_request("Again"))), busy_meeting_text);
    EXPECT_TRUE(app_flag->load());
    EXPECT_EQ(request(Search{"weekly"})["active"], true);

    worker.release();
    ASSERT_TRUE(eventually([&] { return worker.ended == 1; }));
    EXPECT_EQ(request(Search{"weekly"})["active"], false);
    EXPECT_FALSE(app_flag->load());
    // Set from outside, the flag refuses a start just as the service's own claim does.
    app_flag->store(true);
    EXPECT_EQ(error_text(m_handle->start_live(live_request("Sync"))), busy_meeting_text);
    app_flag->store(false);
}

TEST_F(MeetingServiceThreads, AWorkerThatCrashedIsReportedByTheNextAnswer) {
    // Shared ownership keeps the flag alive in the worker function independently of this test's
    // locals.
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    MeetingWorkers workers;
    // Throws without giving back busy or anything else it held, so the service has to clean up for
    // it; the check of active below depends on that.
    workers.live = [thrown](StartLive, MeetingWorkerContext) {
        thrown->store(true);
        throw std::runtime_error("boom");
    };
    start_service(std::move(workers));
    ASSERT_TRUE(m_handle->start_live(live_request("Sync")));
    // The worker has thrown and its thread has ended (a look for the thread alone could come
    // before it started).
    ASSERT_TRUE(eventually(
        [&] { return thrown->load() && !thread_named_exists("quillsong-live-meeting"); }));
    // The crash is published as found, then the search answers.
    const auto before = m_handle->generation();
    // Sent by hand because request() returns at the first new publish, which here may be the crash
    // report. Two publishes are awaited, and the error must still be on the page after the second.
    ASSERT_TRUE(m_handle->send(Search{"weekly"}));
    ASSERT_TRUE(eventually([&] { return m_handle->generation() >= before + 2; }));
    const auto page = m_handle->page_object();
    EXPECT_EQ(page["error"], "The local meeting worker stopped unexpectedly.");
    EXPECT_EQ(page["active"], false);
    // Told once: the answer after it is the request's own.
    EXPECT_EQ(request(Search{"weekly"})["error"], nullptr);
}

TEST_F(MeetingServiceThreads, StartsWithoutAWorkerAreRefusedHonestly) {
    const auto app_flag = std::make_shared<std::atomic<bool>>(false);
    m_handle = std::make_shared<MeetingServiceHandle>(app_flag);
    start_service();
    for (bool live : {true, false}) {
        // The start itself succeeds, because the handle only queues it; the service finds no
        // worker function and publishes the refusal. It must also give back the claim, or the
        // import in the second round would be refused as busy.
        const auto before = m_handle->generation();
        ASSERT_TRUE(live ? m_handle->start_live(live_request("Sync"))
                         : m_handle->import_file(Import{m_temp / "a.wav", "A", "en", {}}));
        ASSERT_TRUE(eventually([&] { return m_handle->generation() > before; }));
        const auto page = m_handle->page_object();
        EXPECT_EQ(page["error"], live ? live_unavailable_text : import_unavailable_text);
        EXPECT_EQ(page["active"], false);
        EXPECT_FALSE(m_handle->busy().load());
        EXPECT_FALSE(app_flag->load());
        EXPECT_EQ(error_text(m_handle->stop()), nothing_to_stop_text);
    }
}

// A worker's last publish keeps the page's search: it runs again, so the meeting it just stored
// is found too.
TEST_F(MeetingServiceThreads, AFinishedWorkerKeepsTheSearchAndAddsItsMeeting) {
    place(store(), numbered(valid_meeting(), 1, 1700000001000));
    const auto recorded = numbered(valid_meeting(), 2, 1700000002000);
    MeetingWorkers workers;
    workers.live = [&](StartLive, MeetingWorkerContext context) {
        // The worker opens its own store from the path in its context and writes there before it
        // reports the end.
        auto opened = MeetingStore::open(context.store_root);
        place(*opened, recorded);
        // The catalogue is told before end_meeting_worker() publishes, so that the repeated search
        // can find the new meeting.
        context.handle->catalogue().update(recorded);
        end_meeting_worker(*context.handle, &*opened, context.cancel, TextResult{},
                           "Meeting saved locally.", "live meeting", 1700009999000);
    };
    // The event loop that carries the page sleeps at rest: the worker's own final publish must
    // wake it, with the finished state already stored.
    Guarded<std::vector<Json>> woken_with;
    // Reads the page from inside the waker, which records what an event loop would see if it woke
    // at that moment. A waker called before the page was stored would record the previous notice.
    m_handle->set_publish_waker([&] {
        Json notice = m_handle->page_object().value("notice", Json());
        woken_with.with_lock([&](std::vector<Json> &seen) { seen.push_back(std::move(notice)); });
    });
    start_service(std::move(workers));
    ASSERT_EQ(request(Search{"friday"})["search"].size(), 1u);

    ASSERT_TRUE(m_handle->start_live(live_request("Sync")));
    ASSERT_TRUE(eventually([&] {
        return woken_with.with_lock([](const std::vector<Json> &seen) {
            return std::find(seen.begin(), seen.end(), Json("Meeting saved locally.")) !=
                   seen.end();
        });
    }));
    // No further request is sent: the page must already be complete with the worker's own publish.
    const auto page = m_handle->page_object();
    std::vector<std::string> found;
    for (const auto &hit : page["search"])
        found.push_back(hit["id"]);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"1700000000001-4242-1", recorded.id}));
}

TEST_F(MeetingServiceThreads, ReapingAnEndedWorkerKeepsTheNextMeetingsState) {
    FakeWorker worker;
    m_park_on = true;
    start_service(worker.workers());
    ASSERT_TRUE(m_handle->start_live(live_request("First")));
    ASSERT_TRUE(eventually([&] { return worker.started == 1; }));

    // The service is held inside a slow request while the first worker ends on its own.
    ASSERT_TRUE(m_handle->send(Search{"x"}));
    ASSERT_TRUE(m_park.wait_for_waiter());
    // Raises the release count to 1, which ends worker 1 but not worker 2.
    worker.release();
    ASSERT_TRUE(eventually([&] { return worker.ended == 1; }));
    ASSERT_TRUE(eventually([&] { return !thread_named_exists("quillsong-live-meeting"); }));
    EXPECT_FALSE(m_handle->busy().load());

    // The page selects a meeting, then starts the next one before the service looked again.
    ASSERT_TRUE(m_handle->send(Select{"1700000000000-1-1"}));
    // The claim and the new cancel flag are set on this thread while the service is still parked.
    // When it goes on, it has to clean up after the first worker with the second meeting's state
    // already in the handle.
    ASSERT_TRUE(m_handle->start_live(live_request("Second")));
    const auto second_flag = m_handle->cancel_flag();
    m_park.open();
    ASSERT_TRUE(eventually([&] { return worker.started == 2; }));

    // The second meeting is still busy and can be stopped.
    EXPECT_TRUE(m_handle->busy().load());
    // Resetting the handle without checking whose flag it holds would lose this one, and stop()
    // below would have nothing to set.
    EXPECT_EQ(m_handle->cancel_flag(), second_flag);
    const auto third = m_handle->start_live(live_request("Third"));
    ASSERT_FALSE(third);
    EXPECT_EQ(error_text(third), busy_meeting_text);
    ASSERT_TRUE(m_handle->stop());
    ASSERT_TRUE(eventually([&] { return worker.ended == 2; }));
    // The first worker ended by release and the second by its flag, so one cancel is counted for
    // two workers.
    EXPECT_EQ(worker.cancelled, 1);
}

TEST_F(MeetingServiceThreads, ClosingTheChannelStopsAndJoinsTheWorker) {
    FakeWorker worker;
    m_park_on = true;
    start_service(worker.workers());
    ASSERT_TRUE(m_handle->start_live(live_request("Sync")));
    ASSERT_TRUE(eventually([&] { return worker.started == 1; }));

    // Shutdown arrives while the service is inside a request: the request is finished, then
    // the worker is stopped and joined before the service ends.
    ASSERT_TRUE(m_handle->send(Search{"weekly"}));
    ASSERT_TRUE(m_park.wait_for_waiter());
    // Read while the service is parked, so the publish counted at the end can only come after this
    // point.
    const auto before = m_handle->generation();
    m_handle->close_sender();
    m_park.open();
    ASSERT_TRUE(m_thread.wait_for(deadline));
    EXPECT_FALSE(m_thread.join());
    EXPECT_EQ(worker.ended, 1);
    EXPECT_EQ(worker.cancelled, 1);
    // The one new publish is the answer to the Search that was under way; FakeWorker publishes
    // nothing when it ends.
    EXPECT_EQ(m_handle->generation(), before + 1);
    EXPECT_FALSE(thread_named_exists("quillsong-live-meeting"));
}

TEST_F(MeetingServiceThreads, ShutdownAndAStopRequestEndTheServiceTheSameWay) {
    for (bool by_request : {true, false}) {
        FakeWorker worker;
        // A used handle would already be past generation 1, and start_service() would return
        // before the new service had published anything.
        m_handle = std::make_shared<MeetingServiceHandle>();
        // A stop request cannot be taken back, so each round gets a stop source of its own.
        m_stop = std::stop_source();
        start_service(worker.workers());
        ASSERT_TRUE(m_handle->start_live(live_request("Sync")));
        ASSERT_TRUE(eventually([&] { return worker.started == 1; }));
        const auto before = m_handle->generation();
        if (by_request)
            ASSERT_TRUE(m_handle->send(Shutdown{}));
        else
            m_stop.request_stop();
        ASSERT_TRUE(m_thread.wait_for(deadline)) << by_request;
        EXPECT_FALSE(m_thread.join());
        EXPECT_EQ(worker.ended, 1) << by_request;
        EXPECT_EQ(worker.cancelled, 1) << by_request;
        // Shutdown publishes nothing.
        EXPECT_EQ(m_handle->generation(), before) << by_request;
    }
}

// ---- port ---------------------------------------------------------------------------------------

namespace {

// Stands in for the file dialog: it records each request and keeps the callback until the test
// answers, so the time between opening and closing can be tested. It allows one dialog at a time.
class ScriptedExportPicker final : public ExportTargetPicker {
public:
    bool pick(const ExportDialogRequest &request,
              std::move_only_function<void(std::optional<fs::path>)> done) override {
        // Refusing leaves the open dialog and its callback untouched; the port turns the false
        // into a text for the page.
        if (pending)
            return false;
        requests.push_back(request);
        pending = std::move(done);
        return true;
    }
    // Closes the open dialog with the user's choice.
    void answer(std::optional<fs::path> chosen) { std::exchange(pending, {})(std::move(chosen)); }
    std::vector<ExportDialogRequest> requests;
    // Empty while no dialog is open. answer() empties it before running the callback, so the
    // picker already counts as free while the callback runs.
    std::move_only_function<void(std::optional<fs::path>)> pending;
};

} // namespace

TEST(ServiceMeetingPort, RequestsReachTheServiceOrComeBackAsTexts) {
    auto handle = std::make_shared<MeetingServiceHandle>();
    AppShared shared{Config{}};
    ScriptedExportPicker picker;
    ServiceMeetingPort port(handle, shared, picker);
    const std::string id = "1700000000000-42-7";

    EXPECT_EQ(error_text(port.select(id)), service_not_ready_text);
    auto [sender, receiver] = channel<MeetingRequest>(meeting_request_capacity);
    handle->install_sender(std::move(sender));

    // The id is checked before anything is queued, so a malformed one does not reach the service.
    EXPECT_EQ(error_text(port.select("12-1-1")),
              "meeting data is invalid: unsafe meeting identifier");
    EXPECT_EQ(error_text(port.remove("")), "meeting data is invalid: unsafe meeting identifier");
    ASSERT_TRUE(port.select(id));
    ASSERT_TRUE(port.remove(id));
    ASSERT_TRUE(port.search("budget"));
    ASSERT_TRUE(port.page_request("meeting_rename", Json{{"id", id}, {"title", " T "}}));
    EXPECT_EQ(error_text(port.page_request("meeting_rename", Json{{"id", id}})),
              "Enter a meeting title.");
    ASSERT_TRUE(port.page_request("meeting_bookmark", Json{{"id", id}, {"at_ms", 5}}));
    // The channel keeps the order of sending. The AddBookmark follows directly after the valid
    // Rename, which shows that the refused rename queued nothing.
    EXPECT_EQ(std::get<Select>(*receiver.try_recv()).id, id);
    EXPECT_EQ(std::get<Delete>(*receiver.try_recv()).id, id);
    EXPECT_EQ(std::get<Search>(*receiver.try_recv()).query, "budget");
    EXPECT_EQ(std::get<Rename>(*receiver.try_recv()).title, "T");
    const auto mark = std::get<AddBookmark>(*receiver.try_recv());
    EXPECT_EQ(mark.at_ms, 5u);
    EXPECT_EQ(mark.label, "Bookmark");

    // Export: the dialog first; a cancelled dialog sends nothing.
    ASSERT_TRUE(port.page_request("meeting_export", Json{{"id", id}, {"format", "srt"}}));
    ASSERT_EQ(picker.requests.size(), 1u);
    // The dialog request carries a suggested file name, the name of the format and its extension,
    // all following from the chosen format.
    EXPECT_EQ(picker.requests[0],
              (ExportDialogRequest{"Export local meeting", "quillsong-meeting.srt",
                                   "SubRip subtitles", "srt"}));
    // A second export while the dialog is open is refused with a text, and the open one stays.
    EXPECT_EQ(error_text(port.page_request("meeting_export", Json{{"id", id}})),
              export_dialog_open_text);
    ASSERT_EQ(picker.requests.size(), 1u);
    picker.answer(std::nullopt);
    EXPECT_FALSE(receiver.try_recv());
    ASSERT_TRUE(port.page_request("meeting_export", Json{{"id", id}}));
    picker.answer(fs::path("/tmp/out.md"));
    const auto exported = std::get<Export>(*receiver.try_recv());
    EXPECT_EQ(exported.target, fs::path("/tmp/out.md"));
    EXPECT_EQ(exported.format, ExportFormat::Markdown);
    EXPECT_EQ(error_text(port.page_request("meeting_export", Json{{"id", "x"}})),
              "meeting data is invalid: unsafe meeting identifier");

    // While recording, bookmarks for the active meeting wait for its worker.
    webui::LiveMeetingStart start;
    start.title = "Sync";
    // This claims busy, which sends bookmarks down the other path. The StartLive request is taken
    // off the channel below so that the later emptiness check sees only what bookmarks might have
    // queued.
    ASSERT_TRUE(port.start_live(start));
    EXPECT_TRUE(port.active());
    (void)receiver.try_recv();
    // Busy is set before the worker names its meeting. In that gap there is no active id to match,
    // so the bookmark is refused instead of being kept for the wrong meeting.
    EXPECT_EQ(error_text(port.page_request("meeting_bookmark", Json{{"id", id}})),
              "The active meeting is still starting or has changed.");
    handle->set_active_meeting(id);
    EXPECT_EQ(error_text(port.page_request("meeting_bookmark", Json{{"id", id}, {"label", "  "}})),
              "Enter a bookmark label.");
    // Fills the waiting list to its limit, with the index as position so that the order can be
    // checked. The next bookmark is refused and the waiting ones stay.
    for (std::size_t i = 0; i < max_pending_bookmarks; ++i)
        ASSERT_TRUE(port.page_request("meeting_bookmark",
                                      Json{{"id", id}, {"at_ms", i}, {"label", " Point "}}));
    EXPECT_EQ(error_text(port.page_request("meeting_bookmark", Json{{"id", id}})),
              "Too many meeting bookmarks are waiting to save.");
    const auto first = handle->pending_bookmarks().with_lock([](auto &w) { return w.front(); });
    EXPECT_EQ(first, (PendingBookmark{"Point", 0}));
    // Bookmarks made while recording stay in the handle for the worker and do not pass through the
    // service's channel.
    EXPECT_FALSE(receiver.try_recv());
    ASSERT_TRUE(port.stop());
    EXPECT_TRUE(handle->cancel_flag()->load());
}
