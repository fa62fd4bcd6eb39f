#pragma once

// The single entry point for the texts the pages post through their script bridge. Each text is
// size-checked, parsed strictly, and turned into exactly one of: an event for the event loop, a
// request to a worker (settings save, meetings, updates), a short action, or a refusal. Answers
// never go back from here directly: they go into the result slots of the shared state, which the
// pump delivers on its next pass.
//
// Thread contract: handle_ipc_message runs on the main thread, one text at a time. It holds one
// slot lock at a time, only for a copy or a store. It blocks only in a dictionary save (the rules
// file's lock, at most its deadline); a clipboard copy runs on a page-request worker. Log target
// "quillsong_app::webui".

#include "app/app_shared.h"
#include "app/settings/config_save_worker.h"
#include "app/ui_proxy.h"
#include "app/webui/page_log_limit.h"
#include "app/webui/page_ports.h"
#include "core/channel.h"
#include "platform/hotkey/capture.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quillsong::webui {

inline constexpr std::size_t meeting_title_limit = 512;
inline constexpr std::size_t meeting_search_characters = 256;
inline constexpr std::chrono::seconds capture_timeout{60};

// Everything outside the shared state that page messages reach. Each object outlives the
// intake, and the clipboard writer outlives the page-request workers (joined at shutdown).
struct PagePorts {
    UiEventPoster &events;
    hotkey::CaptureShared &capture;
    MeetingPort &meetings;
    AudioFilePicker &file_picker;
    UpdatePort &updates;
    PermissionPort &permissions;
    ShutdownPort &shutdown;
    ClipboardWriter &clipboard;
    Opener &opener;
};

// The pages' dictionary saves not yet made, in the order they came; one page-request worker at a
// time makes them, so that each answer follows the one before. At most
// dictionary_save_queue_capacity wait: a page that floods saves while one waits for the rules
// file is refused (dictionary_save_busy_text) instead of growing the queue.
inline constexpr std::size_t dictionary_save_queue_capacity = 16;
inline constexpr std::string_view dictionary_save_busy_text =
    "Could not save the dictionary: the dictionary save queue is busy";
struct DictionarySaveQueue {
    std::deque<std::move_only_function<void()>> saves;
    bool worker_running = false;
};

struct IpcContext {
    AppShared &shared;
    SharedSettings &settings;
    std::filesystem::path data_root;
    Sender<ConfigSaveRequest> config_save;
    PagePorts ports;
    // Each page's uncaught errors have their own budget in the log.
    PageLogLimit main_page_errors;
    PageLogLimit review_page_errors;
    // Shared with the worker that makes the saves, which may outlive a pass but not the pool.
    std::shared_ptr<Guarded<DictionarySaveQueue>> dictionary_saves =
        std::make_shared<Guarded<DictionarySaveQueue>>();
};

// Which page posted the text: the correction-review page may send only five message types.
enum class PageOrigin { Main, Review };

void handle_ipc_message(std::string text, IpcContext &context, PageOrigin origin);

} // namespace quillsong::webui
