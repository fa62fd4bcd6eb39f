#pragma once

// The pump: carries what the workers published in the shared state to the main page, as script
// calls in a fixed order, on every pass of the event loop.
//
// The page is reached only while it is ready in its current load. After the event loop learns
// that a load started (page_load_started) and until the loaded page reports "ready"
// (page_reported_ready), every one-shot answer stays in its slot, so an answer published before
// the page loaded, or while it reloads, is delivered instead of lost. Once the page is ready the
// pump first gives it the init object, built afresh from the settings now in force (a reloaded
// page must not save settings from the start of the run), then the status object even when it
// did not change, then everything else. The correction-review page is answered on every pass,
// whatever the state of the main page.
//
// Thread contract: main thread only. A pass holds one lock at a time, for one copy or take, and
// never while a script runs. The settings lock is only tried: when a save holds it, the init
// object (and with it everything else) waits for the next pass. A pass touches no file and no
// server: the microphone list (the sound server may take seconds to answer), the size of the
// data folder (a walk of every file) and the user's rules (a read that may create the file) are
// read on page workers. The init carries the microphones and size last measured (none and 0 at
// first) and no rules, and starts a new read of each, whose results reach the ready page as
// window.quillsongDevices, window.quillsongDataSize and window.quillsongDict. A read that
// cannot start (the pool is at its limit) is tried again on later passes and said once; one
// that fails leaves the last value. Log target "quillsong_app::webui".
//
// A page reports a script that threw only after the pass that ran it. An init that threw leaves
// the page without its settings: the next pass initialises it again, a few times in one load at
// most, and the one-shot answers the pass of the failed init gave the page follow the new init,
// as the page could not have taken them. Once the pump gives up, the page does not count as ready
// until it reports ready again. A capture answer that threw is delivered again on the next pass, a
// few times at most, so that the control the user pressed is not lost.

#include "app/app_shared.h"
#include "app/webui/page_ports.h"
#include "app/webui/settings_init.h"
#include "platform/hardware.h"
#include "platform/hotkey/capture.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::webui {

// What the pump reads besides the shared state. Every reference outlives the pump.
struct PumpContext {
    AppShared &shared;
    SharedSettings &settings;
    std::filesystem::path data_root;
    ScriptSink &page;
    hotkey::CaptureShared &capture;
    MeetingPort &meetings;
    MicrophoneList &microphones;
    HardwareProfile hardware;
    // The panel the page opens first (QUILLSONG_PANEL).
    std::string panel;
    // Whether a tray item can bring the closed window back; none counts as present.
    std::function<bool()> tray_present;
    // The correction-review page, told the answer to its own dictionary saves; none: not told.
    ScriptSink *review_page = nullptr;
    // Measures the data folder, on a page worker; the quit flag ends the walk early.
    std::function<std::uint64_t(const std::filesystem::path &, const std::atomic<bool> *)>
        data_megabytes = data_root_megabytes;
};

// The status object of one pass, members in byte order. Takes the update-check state.
nlohmann::json build_status(AppShared &shared, const MeetingPort &meetings);

class PagePump {
public:
    explicit PagePump(PumpContext context) : m_context(std::move(context)) {}

    // A new document started loading in the main web view: hold everything until it is ready.
    void page_load_started();
    // The main web view was released: hold everything, without counting as settling, until a
    // new view's page loads.
    void page_released();
    // The main page posted "ready": the next pass initialises it and sends it the full state.
    void page_reported_ready();
    // A correction was learned: the main page gets its list (page JSON of the correction result)
    // once it is ready, after any it was given before.
    void correction_learned(std::string result);
    // The page closed the window, after telling the user once that the application stays in the
    // tray: the pages of later loads are told not to tell it again.
    void tray_note_given() { m_tray_note_given = true; }
    // Whether the page has been initialised in its current load and the pump has not given up on
    // its init.
    bool page_ready() const { return m_state == PageState::Ready && !m_init_given_up; }
    // Whether the page is still on its way to its init (loading, or its init not yet sent). A
    // page whose init was given up is not: only a reload, which wakes the loop, starts again.
    bool page_settling() const {
        return m_state != PageState::Ready && m_state != PageState::Released;
    }

    // One pass.
    void pump_ui();

    // How often one load's init, and one capture answer, is sent before the pump gives up.
    static constexpr int init_attempt_limit = 3;
    static constexpr int capture_attempt_limit = 3;

private:
    enum class PageState { Released, Loading, InitPending, Ready };

    struct PendingCapture {
        hotkey::CaptureResult result;
        int attempts = 0;
    };
    // What the page reported failed since the last pass. Reached by the failure callbacks through
    // a weak pointer, so a report that comes after the pump is gone is dropped.
    struct Failures {
        // The load whose init threw.
        std::optional<std::uint64_t> init_load;
        std::deque<PendingCapture> captures;
    };

    void forget_delivered();
    void retry_failed_init();
    bool deliver_init();
    struct Read;
    void take_measures();
    void start_measures();
    void start_read(Read &read, std::string_view what, std::move_only_function<void()> body);
    void deliver_measures();
    void deliver_captures();
    void deliver_capture(PendingCapture capture);
    void deliver_status();
    void deliver_meetings();
    void deliver_one_shot_answers();
    void deliver_review_answer();
    void call(const std::string &script);
    void call_one_shot(std::string script);

    PumpContext m_context;
    PageState m_state = PageState::Loading;
    // Counts the loads, so that a failure reported from an earlier load is ignored.
    std::uint64_t m_load = 0;
    int m_init_attempts = 0;
    // The pump stopped sending this load's init after it threw too often.
    bool m_init_given_up = false;
    // This pass sent the init.
    bool m_init_this_pass = false;
    // The one-shot answers of the pass that sent the last init, and those to give again right
    // after the next init because that one threw.
    std::vector<std::string> m_answers_with_init;
    std::vector<std::string> m_answers_again;
    std::shared_ptr<Failures> m_failures = std::make_shared<Failures>();
    std::string m_last_status;
    std::string m_last_download;
    std::string m_last_offer;
    std::uint64_t m_meetings_generation = 0;
    // The lists that learned corrections and review saves left (as page JSON), oldest first, for
    // the main page once it is ready.
    std::deque<std::string> m_corrections_for_main;
    bool m_tray_note_given = false;

    // What the page workers read for the page, taken by the next pass. A read that ended is
    // marked done whether or not it has a value (it failed).
    struct Measures {
        bool devices_done = false;
        std::optional<std::vector<MicrophoneChoice>> devices;
        bool data_done = false;
        std::optional<std::uint64_t> data_mb;
        bool dictionary_done = false;
        std::optional<Result<RulesDocument, std::string>> dictionary;
    };
    std::shared_ptr<Guarded<Measures>> m_measures = std::make_shared<Guarded<Measures>>();
    // One kind of read: the page wants a fresh one; one is running (one of a kind at a time: the
    // audio host lists for one thread at a time); the pool's refusal was said.
    struct Read {
        bool wanted = false;
        bool running = false;
        bool refusal_said = false;
    };
    Read m_devices_read;
    Read m_data_read;
    Read m_dictionary_read;
    // The values last measured, which an init carries.
    std::vector<MicrophoneChoice> m_devices;
    std::uint64_t m_data_mb = 0;
    // Measures taken since the last init, for the page once it is ready.
    bool m_devices_fresh = false;
    bool m_data_fresh = false;
    // The inits sent, and the one the running dictionary read was started for: only a read
    // started after the last init goes to the page, which that init left without rules.
    std::uint64_t m_inits = 0;
    std::uint64_t m_dictionary_read_for = 0;
    // The rules read for the last init, for the page once it is ready.
    std::optional<Result<RulesDocument, std::string>> m_dictionary;
};

} // namespace quillsong::webui
