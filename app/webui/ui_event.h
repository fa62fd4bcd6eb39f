#pragma once

// The events that page messages and other threads post to the main thread's event loop, and the
// door through which they are posted.
//
// Thread contract: UiEventPoster::post may be called from any thread; it never blocks.

#include <cstdint>

namespace quillsong::webui {

enum class UiEvent : std::uint8_t {
    Drag = 0,
    Minimize = 1,
    Close = 2,
    TeachPopupOpen = 3,
    TeachPopupClose = 4,
    Zoom = 5,
    CaptureReady = 6,
    Exit = 7,
    SettingsReady = 8,
    ReviewReady = 9,
    ReviewClose = 10,
};

class UiEventPoster {
public:
    virtual ~UiEventPoster() = default;
    // Queues the event and wakes the loop; false once the loop has ended.
    virtual bool post(UiEvent event) = 0;
};

} // namespace quillsong::webui
