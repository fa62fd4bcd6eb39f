#pragma once

// What the main page, the meeting service and its worker share: the sending end of the service's
// request channel, the last published meetings page object with its generation, the cancel flag
// and meeting of the active worker, the bookmarks waiting for it, the busy and transcribing
// flags, the current search and the catalogue of listed meetings.
//
// Thread contract: shared by reference counting between the main thread, the service thread and
// the worker. Every slot has its own lock, and no member holds two of them at once; busy and
// transcribing are atomics. Nothing here waits: a send to a full channel fails at once.
//
// Errors: the operations the page reaches return the sentence to show the user.

#include "app/meetings/meeting_catalogue.h"
#include "app/meetings/meeting_request.h"
#include "core/channel.h"
#include "core/guarded.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::meetings {

inline constexpr std::string_view busy_meeting_text = "Finish the current meeting first.";
inline constexpr std::string_view service_not_ready_text =
    "The local meeting service is not ready.";
inline constexpr std::string_view service_busy_text =
    "The local meeting service is busy; wait a moment and try again.";
inline constexpr std::string_view nothing_to_stop_text = "No meeting is recording or importing.";

struct PendingBookmark {
    std::string label;
    std::uint64_t at_ms = 0;
    bool operator==(const PendingBookmark &) const = default;
};

using TextResult = Result<void, std::string>;

class MeetingServiceHandle {
public:
    MeetingServiceHandle() = default;
    // Busy is kept in busy_flag, so that whoever else holds that flag (the app's own "a meeting
    // is active") sees exactly the state that refuses a second start; busy_changed is called
    // after every change of it, on the thread that made it, so that holder need not poll.
    explicit MeetingServiceHandle(std::shared_ptr<std::atomic<bool>> busy_flag,
                                  std::function<void()> busy_changed = {})
        : m_busy(std::move(busy_flag)), m_busy_changed(std::move(busy_changed)) {}

    // Start-up installs the sender once the service runs; shutdown closes it again, which ends
    // the service once the requests already queued are served.
    void install_sender(Sender<MeetingRequest> sender);
    void close_sender();

    // A new cancel flag for the request, then submit.
    TextResult start_live(StartLive request);
    TextResult import_file(Import request);
    // Claims busy (refused while a worker is active), installs the request's cancel flag and
    // sends; when sending fails the claim is undone.
    TextResult submit(MeetingRequest request, CancelFlag flag);
    // Hands a request to the service without waiting.
    TextResult send(MeetingRequest request);
    // Asks the active worker to stop; nothing is sent to the service.
    TextResult stop();

    // Stores the page object, counts a new generation, then wakes whoever carries it to the page.
    void publish_json(nlohmann::json value);
    // Like publish_json, but "active" and "transcribing" are read as the object is stored: an
    // object built just before a worker ended cannot then show it running after the worker's
    // own final publish.
    void publish_state(nlohmann::json value);
    nlohmann::json page_object() const;
    // Called after every publish, by whichever thread published (the service or a worker): the
    // event loop that carries the page object sleeps at rest.
    void set_publish_waker(std::function<void()> waker);
    std::uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

    CancelFlag cancel_flag() const;
    void set_cancel_flag(CancelFlag flag);
    // Clears the slot only when it still holds flag; true when it did.
    bool clear_cancel_flag(const CancelFlag &flag);
    std::optional<std::string> active_meeting() const;
    // Setting none also drops the bookmarks waiting for the meeting that ended.
    void set_active_meeting(std::optional<std::string> id);
    Guarded<std::vector<PendingBookmark>> &pending_bookmarks() { return m_bookmarks; }

    // The page's current search: every publish shows its hits until the next search, so a
    // worker's publish does not empty them.
    void set_search(std::string query, nlohmann::json hits);
    nlohmann::json search_hits() const;
    // Runs the current search again over the catalogue (a finished meeting may now match) and
    // keeps the new hits, unless a newer search replaced the query meanwhile; returns the hits
    // to show.
    nlohmann::json refresh_search();

    // Changes go through submit and release_busy, which tell the flag's other holder.
    std::atomic<bool> &busy() { return *m_busy; }
    // Clears busy: the active worker ended or never started.
    void release_busy();
    std::atomic<bool> &transcribing() { return m_transcribing; }
    MeetingCatalogue &catalogue() { return m_catalogue; }

private:
    void wake_publish_waker();

    Guarded<std::optional<Sender<MeetingRequest>>> m_sender;
    Guarded<nlohmann::json> m_page;
    std::atomic<std::uint64_t> m_generation{0};
    Guarded<std::function<void()>> m_publish_waker;
    Guarded<CancelFlag> m_cancel;
    Guarded<std::optional<std::string>> m_active;
    Guarded<std::vector<PendingBookmark>> m_bookmarks;
    struct CurrentSearch {
        std::string query;
        nlohmann::json hits = nlohmann::json::array();
    };
    Guarded<CurrentSearch> m_search;
    std::shared_ptr<std::atomic<bool>> m_busy = std::make_shared<std::atomic<bool>>(false);
    const std::function<void()> m_busy_changed;
    std::atomic<bool> m_transcribing{false};
    MeetingCatalogue m_catalogue;
};

} // namespace quillsong::meetings
