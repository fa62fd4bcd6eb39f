#pragma once

// Which application is in front and what its focused window is called, for the meeting
// reminder.
//
// On Linux an application names itself through its window: the window class, and where the
// toolkit sets one an application id. Known meeting applications and browsers are given the
// identifiers the reminder's rules know them by (linux_application_identifier), so one set of
// rules recognises them on every system.
//
// Thread contract: foreground_application may be called from any thread; the source serialises
// its own requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

struct ForegroundApp {
    std::string key;          // the identifier in ASCII lower case, else the name lower-cased
    std::string name;         // the display name; empty when the application gives none
    std::string window_title; // at most 511 characters; empty when it cannot be read
    std::int32_t pid = 0;
};

// What the platform tells about the front window.
struct ForegroundWindow {
    std::int32_t pid = 0;
    std::string identifier; // an application id; empty when none
    std::string name;
    std::string title;
};

class ForegroundSource {
public:
    virtual ~ForegroundSource() = default;
    virtual std::optional<ForegroundWindow> front_window() = 0;
};

inline constexpr std::size_t max_window_title_characters = 511;

std::optional<ForegroundApp> foreground_application(ForegroundSource &source);

// The identifier of a known meeting application or browser by its Linux window class or
// instance ("zoom" gives "us.zoom.xos"); nothing for any other.
std::optional<std::string_view> linux_application_identifier(std::string_view instance,
                                                             std::string_view window_class);

} // namespace quillsong
