#pragma once

// A panel's side of the tray on the rig's session bus: a StatusNotifierWatcher that items register
// with, and a reader of a registered item's menu (com.canonical.dbusmenu) that clicks its entries
// as a panel does when the user picks one.
//
// Thread contract: one test thread; the watcher answers on a thread of its own.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::testing {

class TrayHost {
public:
    // Nothing, with why, when the bus cannot be reached or the watcher's name is taken.
    static std::unique_ptr<TrayHost> start(std::string *why);
    ~TrayHost();
    TrayHost(const TrayHost &) = delete;
    TrayHost &operator=(const TrayHost &) = delete;

    // Waits until an item has registered; its bus name and object path.
    std::optional<std::pair<std::string, std::string>>
    wait_for_item(std::chrono::milliseconds deadline);
    // The labels of the item's top-level menu entries, in order.
    std::vector<std::string> menu_labels(const std::pair<std::string, std::string> &item);
    // Clicks the top-level entry with this label; false when there is none or the call failed.
    bool click(const std::pair<std::string, std::string> &item, const std::string &label);

    struct State;

private:
    explicit TrayHost(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quillsong::testing
