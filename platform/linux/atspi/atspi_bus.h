#pragma once

// A D-Bus connection of our own to the accessibility bus, and the few AT-SPI requests the focus
// reader makes over it. The connection is private: nothing else in the process (the toolkit's
// accessibility bridge among them) shares it, so the bridge can serve our own windows while we
// read other programs' focus.
//
// Thread contract: any thread. GDBus connections are thread-safe and a synchronous call needs no
// main loop (GDBus reads and writes the socket on its own worker thread), so calls run
// concurrently. Opening the connection runs on a thread of its own: the caller that starts it
// waits for it at most a second, and callers meanwhile get no connection instead of waiting. Every
// call has a deadline of 250 ms and never starts a service.

#include "core/guarded.h"

#include <gio/gio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quillsong::atspi {

// One accessible object: the unique bus name of its application and its object path.
struct ObjectRef {
    std::string bus;
    std::string path;
};

struct VariantUnref {
    void operator()(GVariant *value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// An element's states, a bit per state as numbered by AT-SPI.
struct StateSet {
    std::array<std::uint32_t, 2> bits{};
    bool has(std::uint32_t state) const {
        return state < 64 && ((bits[state / 32] >> (state % 32)) & 1U) != 0;
    }
};

class AtspiBus {
public:
    AtspiBus() = default;
    AtspiBus(const AtspiBus &) = delete;
    AtspiBus &operator=(const AtspiBus &) = delete;

    // The connection, opened on first use and again after it closed; null when the accessibility
    // bus cannot be reached (tried again at most every few seconds) or is still being opened.
    std::shared_ptr<GDBusConnection> connection();

    // The reply of interface.method on object, when it came within the deadline with the
    // expected type; args is a floating reference or null.
    VariantPtr call(const ObjectRef &object, const char *interface, const char *method,
                    GVariant *args, const char *reply_type);

    // The requests of the Accessible interface; nothing when the object did not answer.
    std::optional<std::int32_t> child_count(const ObjectRef &object);
    std::optional<ObjectRef> child_at(const ObjectRef &object, std::int32_t index);
    std::optional<std::uint32_t> role(const ObjectRef &object);
    std::optional<StateSet> states(const ObjectRef &object);
    // The first descendant in the given state, by the application's collection search; nothing
    // when it has none or offers no search.
    std::optional<ObjectRef> first_match(const ObjectRef &root, std::uint32_t state);
    // The value of a property of interface; null when the object did not answer.
    VariantPtr property(const ObjectRef &object, const char *interface, const char *name);
    // An int property of interface (ChildCount, CharacterCount, CaretOffset).
    std::optional<std::int32_t> int_property(const ObjectRef &object, const char *interface,
                                             const char *name);
    std::optional<std::string> text(const ObjectRef &object, std::int32_t start, std::int32_t end);
    // The process behind an application's bus name. A unique name (":1.42") is never given to
    // another connection while the bus runs: its answer is kept for the connection's life.
    std::optional<std::int32_t> process_id(const std::string &bus_name);

private:
    struct Processes {
        std::weak_ptr<GDBusConnection> connection; // whose unique names they are
        std::map<std::string, std::int32_t> pids;
    };
    struct Link {
        std::shared_ptr<GDBusConnection> connection;
        std::optional<std::chrono::steady_clock::time_point> failed_at;
        bool opening = false;
    };
    // Shared with the opening thread, which may finish after this object is gone.
    std::shared_ptr<Guarded<Link>> m_link = std::make_shared<Guarded<Link>>();
    Guarded<Processes> m_processes;
};

// The accessibility bus's address, found where the toolkits' bridges look, in their order, so we
// reach the bus of the programs we type into: AT_SPI_BUS_ADDRESS in the environment, then the
// AT_SPI_BUS property of the X root window, then the bus launcher's answer on the session bus.
// Nothing when none answers. Blocks for up to a few seconds (the launcher may start the bus).
std::optional<std::string> accessibility_bus_address();

// A private connection to the accessibility bus found by accessibility_bus_address; null when it
// cannot be reached. Releasing the last reference closes it.
std::shared_ptr<GDBusConnection> open_accessibility_bus();

// AtspiBus::call on a connection the caller holds.
VariantPtr call_on(GDBusConnection *connection, const ObjectRef &object, const char *interface,
                   const char *method, GVariant *args, const char *reply_type);

// The registry's root, whose children are the applications.
ObjectRef registry_root();

} // namespace quillsong::atspi
