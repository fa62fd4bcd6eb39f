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
// did not change, then everything else.
//
// Thread contract: main thread only. A pass holds one lock at a time, for one copy or take, and
// never while a script runs. The settings lock is only tried: when a save holds it, the init
// object (and with it everything else) waits for the next pass. Log target
// "quillsong_app::webui".

#include "app/app_shared.h"
#include "app/webui/page_ports.h"
#include "platform/hardware.h"
#include "platform/hotkey/capture.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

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
};

// The status object of one pass, members in byte order. Takes the update-check state.
nlohmann::json build_status(AppShared &shared, const MeetingPort &meetings);

class PagePump {
public:
    explicit PagePump(PumpContext context) : m_context(std::move(context)) {}

    // A new document started loading in the main web view: hold everything until it is ready.
    void page_load_started();
    // The main page posted "ready": the next pass initialises it and sends it the full state.
    void page_reported_ready();
    // Whether the page has been initialised in its current load.
    bool page_ready() const { return m_state == PageState::Ready; }

    // One pass.
    void pump_ui();

private:
    enum class PageState { Loading, InitPending, Ready };

    bool deliver_init();
    void deliver_captures();
    void deliver_status();
    void deliver_meetings();
    void deliver_one_shot_answers();
    void call(const std::string &script);

    PumpContext m_context;
    PageState m_state = PageState::Loading;
    std::string m_last_status;
    std::string m_last_download;
    std::uint64_t m_meetings_generation = 0;
};

} // namespace quillsong::webui
