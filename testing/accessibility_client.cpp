/*
 * Searches the accessibility tree of one process for an element with a given role and name. It
 * first gathers the applications under the registry root that belong to the process, then walks
 * their descendants breadth first through a queue. A failed bus call counts as no children or no
 * match, so the search goes on.
 */
#include "testing/accessibility_client.h"

#include "platform/linux/atspi/atspi_bus.h"

#include <deque>
#include <optional>
#include <string>

namespace quillsong::testing {
namespace {

std::optional<std::string> accessible_name(atspi::AtspiBus &bus, const atspi::ObjectRef &object) {
    const atspi::VariantPtr value = bus.property(object, "org.a11y.atspi.Accessible", "Name");
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
        return std::nullopt;
    return std::string(g_variant_get_string(value.get(), nullptr));
}

} // namespace

bool has_accessible_named(std::int32_t pid, std::uint32_t role, std::string_view name,
                          int max_elements) {
    atspi::AtspiBus bus;
    std::deque<atspi::ObjectRef> pending;
    const atspi::ObjectRef desktop = atspi::registry_root();
    const std::int32_t apps = bus.child_count(desktop).value_or(0);
    for (std::int32_t i = 0; i < apps; ++i) {
        auto app = bus.child_at(desktop, i);
        if (app && bus.process_id(app->bus) == pid)
            pending.push_back(std::move(*app));
    }
    // The limit covers nodes taken from the queue, over all matching applications together; with 0
    // the answer is false.
    for (int visited = 0; !pending.empty() && visited < max_elements; ++visited) {
        const atspi::ObjectRef node = std::move(pending.front());
        pending.pop_front();
        // An unreadable name is nullopt, which does not equal even an empty wanted name.
        if (bus.role(node) == role && accessible_name(bus, node) == name)
            return true;
        const std::int32_t count = bus.child_count(node).value_or(0);
        for (std::int32_t i = 0; i < count; ++i)
            if (auto child = bus.child_at(node, i))
                pending.push_back(std::move(*child));
    }
    return false;
}

} // namespace quillsong::testing
