#pragma once

// The clipboard operations that borrow the user's clipboard: the guarded paste of a transcript,
// the selection copy for teach, and a plain write of a text. The first two are transactions:
// the clipboard's whole content is copied first, a temporary item marked with a unique token is
// written, the keystroke goes out, and the copy is put back afterwards, but only when nobody
// else changed the clipboard meanwhile: a newer value of the user or another application always
// wins.
//
// Thread contract: one ClipboardService per process (the backend factory builds it), shared by
// the engine worker, the teach workers and the page's workers. Every operation holds the
// service's lock from start to end, so they never interleave inside the process; other
// processes are detected through the change count and the marker, not excluded.

#include "core/error.h"
#include "platform/accessibility.h"
#include "platform/key_synth.h"
#include "platform/pasteboard.h"
#include "platform/selection_copy.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

// The type that marks our temporary item: the application id followed by
// ".temporary-clipboard-transaction".
inline constexpr std::string_view clipboard_marker_type =
    "app.quillsong.Quillsong.temporary-clipboard-transaction";

struct ClipboardSettings {
    std::size_t max_items = 128;
    std::size_t max_types = 512;
    std::size_t max_bytes = 64 * 1024 * 1024;
    // How long the target application gets to read the pasted item before the restore.
    std::chrono::milliseconds paste_wait{180};
    // When the clipboard can tell whether the target has read the pasted item, the restore waits
    // beyond paste_wait for that read, at most this long after the keystroke. A busy or heavy
    // program reads only when it gets round to the key, and a restore before that pastes the
    // user's previous clipboard instead. Two seconds covers a loaded machine; a target that
    // never reads (it does not take Ctrl+V) holds the user's clipboard, and the next delivery
    // waiting for the clipboard lock, no longer than a user would put up with.
    std::chrono::milliseconds paste_read_cap{2000};
    std::chrono::milliseconds copy_poll_interval{50};
    int copy_polls = 20;
    std::size_t max_selection_bytes = quillsong::max_selection_bytes;
};

struct TemporaryItem {
    std::string token;
    std::uint64_t change_count = 0;
};

class ClipboardService final : public SelectionCopier {
public:
    ClipboardService(std::shared_ptr<Pasteboard> pasteboard,
                     std::shared_ptr<Accessibility> accessibility, std::shared_ptr<KeySynth> synth,
                     ClipboardSettings settings = {});

    // Puts text on the clipboard and checks that it stayed there.
    QResult<void> write_clipboard_text(std::string_view text);

    // Copies the selection of the focused application (Ctrl+C, Ctrl+Shift+C in a terminal) and
    // puts the previous clipboard back. Nothing when no selection was copied within about a
    // second. Blocks that long.
    QResult<std::optional<std::string>> copy_selection() override;

    // Pastes text with the given shortcut. check_focus runs before the clipboard is touched and
    // again before the keystroke; its failure ends the paste (the clipboard is put back). When
    // the clipboard can tell that no program read the text after the keystroke, the paste fails
    // and leaves the text on the clipboard for the user.
    QResult<void> paste(std::string_view text, Shortcut shortcut,
                        const std::function<QResult<void>()> &check_focus);

    // The steps, for tests. Each expects the caller to hold the lock (lock()).
    [[nodiscard]] std::unique_lock<std::mutex> lock();
    QResult<ClipboardSnapshot> snapshot_clipboard();
    QResult<TemporaryItem> write_temporary_clipboard_item(const ClipboardSnapshot &snapshot,
                                                          std::string_view text);
    bool clipboard_marker_present(std::string_view token);
    QResult<void> restore_clipboard(const ClipboardSnapshot &snapshot);
    QResult<bool> restore_clipboard_if_unchanged(const ClipboardSnapshot &snapshot,
                                                 std::uint64_t change_count);

private:
    QResult<void> write_text_locked(std::string_view text);
    // The failure of a paste that nobody read.
    QResult<void> not_pasted(std::string_view text, const TemporaryItem &item);
    // Whether the counter, the marker and the counter again all still show our item.
    bool temporary_item_intact(const TemporaryItem &item);
    // After a failed transaction: restores when our item is still there, appending a restore
    // failure to the error.
    QuillsongError recover(const ClipboardSnapshot &snapshot, const TemporaryItem &item,
                           QuillsongError error);

    std::shared_ptr<Pasteboard> m_pasteboard;
    std::shared_ptr<Accessibility> m_accessibility;
    std::shared_ptr<KeySynth> m_synth;
    ClipboardSettings m_settings;
    std::mutex m_lock;
};

} // namespace quillsong
