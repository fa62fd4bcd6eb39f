#pragma once

// Fakes of the delivery backends: a scripted accessibility layer, a recording keyboard
// synthesiser and an in-memory clipboard that can let "another application" write at any step.

#include "platform/accessibility.h"
#include "platform/key_synth.h"
#include "platform/pasteboard.h"
#include "testing/call_log.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillsong::testing {

class FakeElement final : public AccessibleElement {
public:
    explicit FakeElement(std::string identity_text, ElementRole element_role = ElementRole::Text)
        : id(std::move(identity_text)), role(element_role) {}
    std::string_view identity() const override { return id; }

    std::string id;
    std::optional<ElementRole> role;  // nothing: cannot be read
    std::optional<std::string> value; // nothing: cannot be read
    // The text before the caret; nothing: the element exposes no caret.
    std::optional<std::string> before_caret;
};

// current_focus returns `focus`, or the next of `focus_script` while it is not empty. A focus
// watch reads the focus again at each check, or answers watch_check when it is set; such a
// watch also says `gained` gained the focus since it began (None: the events tell nothing).
class FakeAccessibility final : public Accessibility {
public:
    FocusTarget current_focus() override;
    std::optional<ElementRole> role(const AccessibleElement &element) override;
    std::optional<std::string> text_value(const AccessibleElement &element,
                                          std::size_t max_bytes) override;
    std::optional<std::string> text_before_caret(const AccessibleElement &element,
                                                 std::size_t characters) override;
    TerminalKind terminal_kind(const FocusTarget &target, std::optional<ElementRole> role) override;
    std::unique_ptr<FocusWatch> watch_focus(FocusTarget target) override;
    // Null unless follows_changes is set; then the callback is held until the subscription goes.
    std::unique_ptr<ChangeSubscription> follow_changes(const FocusTarget &target,
                                                       std::function<void()> changed) override;
    // Calls the held callback, as the backend's thread would on a change; false when none is held.
    bool announce_change();
    bool has_change_listener();

    // An element target of pid 100.
    static FocusTarget target(const std::shared_ptr<FakeElement> &element, std::int32_t pid = 100);

    FocusTarget focus;
    std::deque<FocusTarget> focus_script;
    TerminalKind terminal = TerminalKind::NotTerminal;
    int focus_reads = 0;
    int role_reads = 0;
    std::function<QResult<void>()> watch_check;
    FocusTarget gained;
    bool follows_changes = false;

private:
    class Subscription;
    std::mutex m_listener_mutex;
    std::function<void()> m_listener; // guarded by m_listener_mutex
};

// Records "synth.prepare", "synth.type <text>", "synth.tap return 1", "synth.shortcut paste",
// "synth.finish". before_type runs before each type_text (to move the focus between chunks).
class FakeKeySynth final : public KeySynth {
public:
    explicit FakeKeySynth(std::shared_ptr<CallLog> call_log = make_call_log())
        : log(std::move(call_log)) {}
    QResult<void> prepare() override;
    QResult<void> type_text(std::string_view text) override;
    QResult<void> tap(SynthKey key, std::size_t count) override;
    QResult<void> shortcut(Shortcut shortcut) override;
    // True for the first `grabbed_polls` calls.
    bool keyboard_grabbed_elsewhere() override;
    void finish() override;

    std::shared_ptr<CallLog> log;
    std::optional<QuillsongError> fail_prepare;
    std::optional<QuillsongError> fail_type;
    std::function<void()> before_type;
    // Runs after a shortcut was "pressed" (an application answering Ctrl+C, say).
    std::function<void(Shortcut)> on_shortcut;
    std::vector<std::string> typed;
    // How many more times another program is found holding the keyboard.
    int grabbed_polls = 0;
};

// One clipboard in memory. Every write by anyone raises the change count by one; clear raises
// it too. A hook can simulate another application at a named step.
class FakePasteboard final : public Pasteboard {
public:
    std::uint64_t change_count() override;
    std::optional<std::vector<std::vector<std::string>>> item_types() override;
    std::vector<std::string> types() override;
    QResult<std::optional<ClipboardFormat>> read(std::size_t item, std::string_view type,
                                                 std::size_t budget) override;
    std::uint64_t clear() override;
    bool write(const std::vector<ClipboardItem> &items) override;
    std::optional<std::string> read_string(std::string_view type, std::size_t budget) override;
    // `served`, after the hook's step "served_count".
    std::optional<std::uint64_t> served_count() override;
    // Records the deadline; succeeds when a keeper is present and there is something to keep.
    bool hand_over(std::chrono::milliseconds deadline) override;

    // Another application replaces the clipboard with a text.
    void external_write_text(const std::string &text);
    // Another application reads the text, as the target of a paste does; counted in `served`.
    std::optional<std::string> target_reads_text();
    static ClipboardItem text_item(const std::string &text);

    std::vector<ClipboardItem> items;
    std::uint64_t count = 0;
    bool refuse_writes = false;
    bool items_unreadable = false;
    // Types listed in item_types whose data the owner refuses to give (read gives nothing).
    std::set<std::string> refused_types;
    // Reads by other applications (target_reads_text); nothing: the clipboard cannot tell, as by
    // default.
    std::optional<std::uint64_t> served;
    // Called with the step name ("change_count", "read_string", "write", "clear",
    // "served_count") before it.
    std::function<void(const std::string &)> hook;
    int writes = 0;
    bool keeper = true;
    std::vector<std::chrono::milliseconds> hand_overs;

private:
    const ClipboardFormat *first_of(std::string_view type) const;
};

} // namespace quillsong::testing
