/*
 * Pastes text into the focused program, and reads its selection, by borrowing the clipboard: the
 * old content is saved, a temporary item with a unique token is written, a shortcut is sent, and
 * the old content is put back. Whether the clipboard still holds that item is judged by the token
 * and the change count together; content that somebody else has put there since is left in place.
 * paste, copy_selection and write_clipboard_text hold the service lock for their whole run, and
 * the helpers that touch the clipboard rely on that.
 */
#include "platform/clipboard.h"

#include "core/log.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_platform::inject";

// Keeps tokens from one process distinct even when two of them are made at the same clock reading.
std::atomic<std::uint64_t> g_token_counter{0};

std::uint64_t unix_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would otherwise wrap to a huge unsigned number.
    if (since.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// The message promises an untouched clipboard, so this may be returned only before the first
// clear, as snapshot_clipboard does.
QuillsongError too_large() {
    return QuillsongError::inject(
        "clipboard is too large or complex to preserve safely; no clipboard changes were made");
}

QuillsongError with_recovery_failure(const QuillsongError &error, const QuillsongError &restore) {
    return QuillsongError::inject(
        fmt::format("{}; clipboard recovery also failed: {}", error.message(), restore.message()));
}

// How often the paste looks whether the target has read the pasted item.
constexpr std::chrono::milliseconds paste_read_poll{10};

// Waits after the paste keystroke while the target may still read the pasted item: paste_wait,
// and beyond it, when the clipboard can tell, until a program was served the item's data after
// served_before (the count taken before the keystroke), at most paste_read_cap in all. False
// when the clipboard can tell that nobody read the item by then.
bool wait_for_paste_read(Pasteboard &pasteboard, const ClipboardSettings &settings,
                         std::optional<std::uint64_t> served_before) {
    // Taken before the first sleep, so paste_wait counts towards the cap rather than being added
    // to it.
    const auto deadline = std::chrono::steady_clock::now() + settings.paste_read_cap;
    std::this_thread::sleep_for(settings.paste_wait);
    // Without a count there is no way to tell, and the paste is taken as read.
    if (!served_before)
        return true;
    for (;;) {
        // The count is looked at before the clock, so a read during the last sleep still counts.
        // Losing the count midway is also treated as a read.
        const auto served = pasteboard.served_count();
        if (!served || *served != *served_before)
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            log::info(log_target,
                      "the paste target did not read the clipboard within {} ms of the keystroke; "
                      "ending the paste",
                      settings.paste_read_cap.count());
            return false;
        }
        // The sleep is cut to the time left: with 4 ms to go it lasts 4 ms, not the full 10 ms,
        // and one last look follows.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(paste_read_poll, deadline - now));
    }
}

ClipboardItem text_item(std::string_view text, std::string_view token) {
    ClipboardItem item;
    item.formats.push_back(
        {std::string(plain_text_type), std::string(text), std::string(plain_text_type), 8});
    item.formats.push_back(
        {"text/plain;charset=utf-8", std::string(text), "text/plain;charset=utf-8", 8});
    // The token travels as an extra format beside the text. Finding it again is how
    // temporary_item_intact recognises this item.
    item.formats.push_back(
        {std::string(clipboard_marker_type), std::string(token), std::string(plain_text_type), 8});
    return item;
}

} // namespace

ClipboardService::ClipboardService(std::shared_ptr<Pasteboard> pasteboard,
                                   std::shared_ptr<Accessibility> accessibility,
                                   std::shared_ptr<KeySynth> synth, ClipboardSettings settings)
    : m_pasteboard(std::move(pasteboard)), m_accessibility(std::move(accessibility)),
      m_synth(std::move(synth)), m_settings(settings) {}

// The mutex is not recursive, so a thread that holds this lock must not call paste, copy_selection
// or write_clipboard_text, which take it themselves.
std::unique_lock<std::mutex> ClipboardService::lock() {
    return std::unique_lock(m_lock);
}

// Reads every format of every item into memory and changes nothing, so a failure here leaves the
// clipboard as it was. The type and byte limits apply to the whole clipboard, not to each item.
QResult<ClipboardSnapshot> ClipboardService::snapshot_clipboard() {
    ClipboardSnapshot snapshot;
    auto items = m_pasteboard->item_types();
    if (!items) {
        // Types without an item list mean there is content that cannot be saved, so the operation
        // stops. With no types either, the clipboard is empty and so is the snapshot.
        if (!m_pasteboard->types().empty())
            return fail(
                QuillsongError::inject("could not snapshot the complete clipboard before paste"));
        return snapshot;
    }
    if (items->size() > m_settings.max_items)
        return fail(too_large());
    std::size_t types = 0;
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < items->size(); ++index) {
        ClipboardItem copy;
        for (const auto &type : (*items)[index]) {
            if (++types > m_settings.max_types)
                return fail(too_large());
            // Passes on what is left of the byte budget: with a limit of 100 and 60 bytes already
            // saved, the next read may take 40. The subtraction cannot wrap, because the check
            // below ends the loop once bytes exceeds the limit.
            auto format = m_pasteboard->read(index, type, m_settings.max_bytes - bytes);
            if (!format)
                return fail(QuillsongError::inject(
                    fmt::format("could not snapshot clipboard type {}", type)));
            // The owner has nothing of this type to give: there is nothing of it to put back.
            if (!*format)
                continue;
            bytes += (*format)->data.size();
            if (bytes > m_settings.max_bytes)
                return fail(too_large());
            copy.formats.push_back(std::move(**format));
        }
        snapshot.items.push_back(std::move(copy));
    }
    return snapshot;
}

bool ClipboardService::clipboard_marker_present(std::string_view token) {
    auto marker = m_pasteboard->read_string(clipboard_marker_type, token.size());
    return marker && *marker == token;
}

// Reads the change count on both sides of the marker, so a change made while the marker is being
// read is noticed too. Both counts must equal the one recorded at writing.
bool ClipboardService::temporary_item_intact(const TemporaryItem &item) {
    const auto before = m_pasteboard->change_count();
    const bool marker = clipboard_marker_present(item.token);
    const auto after = m_pasteboard->change_count();
    return marker && before == item.change_count && after == item.change_count;
}

// The snapshot must be taken beforehand, since the old content is gone after the clear.
QResult<TemporaryItem>
ClipboardService::write_temporary_clipboard_item(const ClipboardSnapshot &snapshot,
                                                 std::string_view text) {
    TemporaryItem item;
    item.token = fmt::format("{}-{}-{}", ::getpid(), g_token_counter.fetch_add(1), unix_nanos());
    const auto cleared = m_pasteboard->clear();
    if (!m_pasteboard->write({text_item(text, item.token)})) {
        // Restores only while the count is still that of the clear above; a different count means
        // somebody has written since, and a restore would wipe that out.
        if (m_pasteboard->change_count() == cleared)
            TRY(restore_clipboard(snapshot));
        return fail(QuillsongError::inject("could not write temporary clipboard item"));
    }
    // If another program writes between our write and this line, its count is recorded here, but
    // the marker is then missing and the check below fails.
    item.change_count = m_pasteboard->change_count();
    if (!temporary_item_intact(item))
        return fail(QuillsongError::inject(
            "clipboard changed while preparing paste; text was not inserted"));
    return item;
}

// Overwrites whatever is there, so callers first check that the clipboard has not passed to
// somebody else. An empty snapshot leaves it cleared.
QResult<void> ClipboardService::restore_clipboard(const ClipboardSnapshot &snapshot) {
    m_pasteboard->clear();
    if (!snapshot.items.empty() && !m_pasteboard->write(snapshot.items))
        return fail(QuillsongError::inject(
            "clipboard restore failed; the transcript remains available in Quillsong History"));
    return {};
}

// Serves the time after a copy has landed, when the marker is gone and the change count is all
// there is to go by. False means the clipboard had moved on and was left alone; an error means the
// restore itself failed.
QResult<bool> ClipboardService::restore_clipboard_if_unchanged(const ClipboardSnapshot &snapshot,
                                                               std::uint64_t change_count) {
    if (m_pasteboard->change_count() != change_count ||
        m_pasteboard->change_count() != change_count)
        return false;
    TRY(restore_clipboard(snapshot));
    return true;
}

// Gives back the error to report, whatever happens to the clipboard: the original one after a
// restore or when newer content is kept, and both messages joined when the restore fails.
QuillsongError ClipboardService::recover(const ClipboardSnapshot &snapshot,
                                         const TemporaryItem &item, QuillsongError error) {
    if (!temporary_item_intact(item)) {
        log::info(log_target,
                  "clipboard changed during selection copy; preserving the newer value");
        return error;
    }
    if (auto restored = restore_clipboard(snapshot); !restored)
        return with_recovery_failure(error, restored.error());
    return error;
}

QResult<void> ClipboardService::write_clipboard_text(std::string_view text) {
    auto held = lock();
    return write_text_locked(text);
}

// Expects the lock to be held, which lets not_pasted use it from inside paste. It writes no
// marker, as this text is meant to stay, and reads the text back to confirm that it was kept.
QResult<void> ClipboardService::write_text_locked(std::string_view text) {
    m_pasteboard->clear();
    ClipboardItem item;
    item.formats.push_back(
        {std::string(plain_text_type), std::string(text), std::string(plain_text_type), 8});
    item.formats.push_back(
        {"text/plain;charset=utf-8", std::string(text), "text/plain;charset=utf-8", 8});
    if (!m_pasteboard->write({item}))
        return fail(QuillsongError::inject("clipboard rejected the copied text"));
    auto back = m_pasteboard->read_string(plain_text_type, text.size());
    if (!back || *back != text)
        return fail(QuillsongError::inject("clipboard did not retain the copied text"));
    return {};
}

QResult<void> ClipboardService::paste(std::string_view text, Shortcut shortcut,
                                      const std::function<QResult<void>()> &check_focus) {
    auto held = lock();
    // Checked before anything is touched, so a lost focus costs the user nothing on the clipboard.
    TRY(check_focus());
    auto snapshot = TRY(snapshot_clipboard());
    auto item = TRY(write_temporary_clipboard_item(snapshot, text));

    // Asked again because saving and writing take time. A failure from here on is held in result,
    // so that the restore below still runs.
    QResult<void> result = check_focus();
    if (result) {
        if (!temporary_item_intact(item)) {
            result = fail(
                QuillsongError::inject("clipboard changed before paste; text was not inserted"));
        } else {
            // Must be read before the keystroke; a later reading could already include the
            // target's own read, and the wait would then run to its cap.
            const auto served_before = m_pasteboard->served_count();
            result = m_synth->shortcut(shortcut);
            // This return skips the restore on purpose, since not_pasted leaves the transcript on
            // the clipboard in place of the old content.
            if (result && !wait_for_paste_read(*m_pasteboard, m_settings, served_before))
                return not_pasted(text, item);
        }
    }

    if (!temporary_item_intact(item)) {
        log::info(log_target, "clipboard changed during paste; preserving the newer value");
        return result;
    }
    // A failed restore is reported even when the keystroke went out: alone in that case, and
    // joined to the earlier error otherwise.
    auto restored = restore_clipboard(snapshot);
    if (restored)
        return result;
    if (result)
        return fail(restored.error());
    return fail(with_recovery_failure(result.error(), restored.error()));
}

// Ends in an error on every path, because the text did not reach the target.
QResult<void> ClipboardService::not_pasted(std::string_view text, const TemporaryItem &item) {
    // The target took the keystroke for something else: the transcript stays on the clipboard
    // for the user to paste, in place of the previous content, as when no field had the focus.
    if (!temporary_item_intact(item)) {
        log::info(log_target, "clipboard changed during paste; preserving the newer value");
        return fail(QuillsongError::message("The focused program did not take the paste, so the "
                                            "transcript was not inserted."));
    }
    // Replaces the temporary item with a plain one without the marker. If that write fails, its
    // error is returned instead of the message that promises a copy.
    TRY(write_text_locked(text));
    return fail(QuillsongError::message(
        "The focused program did not take the paste, so the transcript was copied to the "
        "clipboard — paste it with that program's own paste command."));
}

QResult<std::optional<std::string>> ClipboardService::copy_selection() {
    auto held = lock();
    const FocusTarget focus = m_accessibility->current_focus();
    if (focus.kind() == FocusTarget::Kind::None)
        return fail(QuillsongError::inject("could not identify the focused selection target"));
    // Ctrl+C in a terminal interrupts the program running there instead of copying.
    const std::optional<ElementRole> role = target_role(*m_accessibility, focus);
    const Shortcut copy = m_accessibility->terminal_kind(focus, role) == TerminalKind::NotTerminal
                              ? Shortcut::Copy
                              : Shortcut::TerminalCopy;

    auto snapshot = TRY(snapshot_clipboard());
    // This text stands in for the selection: as long as it is still on the clipboard together with
    // its marker, the target has not copied anything.
    const std::string marker_text =
        fmt::format("quillsong-no-selection-{}-{}", ::getpid(), unix_nanos());
    auto item = TRY(write_temporary_clipboard_item(snapshot, marker_text));

    const auto watch = m_accessibility->watch_focus(focus);
    auto focus_unchanged = [&]() -> QResult<void> { return watch->check(); };
    // Exits taken while the temporary item may still be in place go through here, so the old
    // content is put back when it is.
    auto failed = [&](QuillsongError error) -> QResult<std::optional<std::string>> {
        return fail(recover(snapshot, item, std::move(error)));
    };

    if (auto same = focus_unchanged(); !same)
        return failed(same.error());
    if (!temporary_item_intact(item))
        return failed(QuillsongError::inject("clipboard changed before selection copy"));
    if (auto copied = m_synth->shortcut(copy); !copied)
        return failed(copied.error());

    // One reading of the clipboard after the marker has gone. A selection is accepted when two
    // readings agree, so at least two polls are needed.
    struct Landed {
        std::uint64_t change_count;
        std::optional<std::string> text;
    };
    std::optional<Landed> previous;
    for (int poll = 0; poll < m_settings.copy_polls; ++poll) {
        std::this_thread::sleep_for(m_settings.copy_poll_interval);
        if (auto same = focus_unchanged(); !same)
            return failed(same.error());
        const auto before = m_pasteboard->change_count();
        auto text = m_pasteboard->read_string(plain_text_type, m_settings.max_selection_bytes);
        const bool marker = clipboard_marker_present(item.token);
        const auto after = m_pasteboard->change_count();
        // The focus is checked after the reading as well, so text that arrived around a change of
        // focus is not taken for the selection.
        if (auto same = focus_unchanged(); !same)
            return failed(same.error());

        // The text and the marker may come from different contents here, so this reading and the
        // one before it are both dropped.
        if (before != after) {
            previous.reset();
            continue;
        }
        if (marker) {
            if (text != marker_text)
                return failed(
                    QuillsongError::inject("clipboard marker and temporary text no longer agree"));
            continue;
        }
        if (text == marker_text)
            return failed(
                QuillsongError::inject("clipboard ownership changed during selection copy"));
        if (text && text->size() > m_settings.max_selection_bytes) {
            // The copy landed but cannot become an entry: the previous clipboard goes back as
            // after a copy that fits, rather than being lost to the refused selection.
            QuillsongError refused = QuillsongError::inject(
                "the selected text is too large for a Quillsong dictionary entry");
            if (auto restored = restore_clipboard_if_unchanged(snapshot, after); !restored)
                return fail(with_recovery_failure(refused, restored.error()));
            return fail(std::move(refused));
        }
        // Two polls that both see, say, count 12 and "word" settle the copy, and the second one
        // returns it. Two matching readings without plain text settle it as well, and the result
        // is then empty.
        if (previous && previous->change_count == after && previous->text == text) {
            if (auto same = focus_unchanged(); !same)
                return failed(same.error());
            auto restored = restore_clipboard_if_unchanged(snapshot, after);
            if (!restored)
                return fail(restored.error());
            if (!*restored)
                log::info(log_target,
                          "clipboard changed after selection copy; preserving the newer value");
            return text;
        }
        previous = Landed{after, std::move(text)};
    }
    // No reading settled within the polls. If the temporary item is still there, nothing was
    // copied, and the old content goes back; an empty result reports this without an error.
    if (temporary_item_intact(item)) {
        if (auto restored = restore_clipboard(snapshot); !restored)
            return fail(restored.error());
    } else {
        log::info(log_target,
                  "clipboard changed during selection copy; preserving the newer value");
    }
    return std::optional<std::string>();
}

} // namespace quillsong
