#pragma once

// The clipboard on X11: the CLIPBOARD selection, served and read by one thread with a
// connection and a window of its own.
//
// The change count is the number of owner changes of CLIPBOARD seen through XFixes (every
// XSetSelectionOwner by anyone, and an owner's window or connection going away). Reading
// converts the owner's targets one by one, large ones through INCR; every conversion has a
// deadline, so an owner that never answers costs that deadline, not a hang. Targets that make
// the owner act rather than answer (DELETE, INSERT_SELECTION, INSERT_PROPERTY) and the
// protocol's own (TARGETS, TIMESTAMP, MULTIPLE, SAVE_TARGETS) are never converted. Writing
// takes ownership and serves the items from memory (INCR for large ones) until someone else
// owns the clipboard; the clipboard is then theirs. Before the program ends, hand_over asks the
// desktop's clipboard manager to keep a copy, so what the user copied through us survives.
//
// A lost connection to the server (the server restarted, or the client was killed) is reopened
// by the clipboard thread; while it cannot be, calls answer at once as if the clipboard refused.
//
// Thread contract: any thread; each call is handed to the clipboard thread and waits for its
// answer. Dropping the object stops the thread; what we owned is then gone from the clipboard.

#include "core/error.h"
#include "platform/pasteboard.h"

#include <chrono>
#include <memory>

namespace quillsong::x11 {

struct X11ClipboardSettings {
    // How long one conversion (or one INCR piece) may take.
    std::chrono::milliseconds conversion_deadline{1000};
};

class X11Clipboard final : public Pasteboard {
public:
    // Opens the connection and starts the thread "quillsong-clipboard".
    static QResult<std::shared_ptr<X11Clipboard>> open(X11ClipboardSettings settings = {});
    ~X11Clipboard() override;

    std::uint64_t change_count() override;
    std::optional<std::vector<std::vector<std::string>>> item_types() override;
    std::vector<std::string> types() override;
    QResult<std::optional<ClipboardFormat>> read(std::size_t item, std::string_view type,
                                                 std::size_t budget) override;
    std::uint64_t clear() override;
    bool write(const std::vector<ClipboardItem> &items) override;
    std::optional<std::string> read_string(std::string_view type, std::size_t budget) override;
    // Conversions of our data served to other clients: small ones when the reply went out, INCR
    // ones when their last piece did.
    std::optional<std::uint64_t> served_count() override;
    // Through the desktop's clipboard manager (the owner of CLIPBOARD_MANAGER), which copies
    // every target we serve when asked to convert SAVE_TARGETS and then owns the clipboard.
    bool hand_over(std::chrono::milliseconds deadline) override;

    struct State;

private:
    explicit X11Clipboard(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quillsong::x11
