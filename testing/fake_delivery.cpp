/*
 * Answers delivery's questions about focus, text and clipboard from members the test sets, and
 * records what delivery did. Configured hooks run before the state they may alter is read or
 * changed, so another program's interference can be staged at a chosen step. Clipboard methods
 * share the item list and its change count, while the key fake writes its steps to a call log.
 * Only the change listener is guarded by a mutex; the other members need the test and delivery to
 * take turns.
 */
#include "testing/fake_delivery.h"

#include <fmt/format.h>

namespace quillsong::testing {

// With A and B scripted and C as the resting focus, four reads give A, B, C, C and leave the read
// counter at 4.
FocusTarget FakeAccessibility::current_focus() {
    ++focus_reads;
    if (!focus_script.empty()) {
        FocusTarget next = focus_script.front();
        focus_script.pop_front();
        return next;
    }
    return focus;
}

// The cast is unchecked, here and in the two text readers below: every element passed in must be a
// FakeElement.
std::optional<ElementRole> FakeAccessibility::role(const AccessibleElement &element) {
    ++role_reads;
    return static_cast<const FakeElement &>(element).role;
}

std::optional<std::string> FakeAccessibility::text_value(const AccessibleElement &element,
                                                         std::size_t max_bytes) {
    const auto &value = static_cast<const FakeElement &>(element).value;
    // Text over the limit is withheld whole, not cut, so the caller can't tell it from an
    // unreadable value. The limit counts bytes, and text of exactly that size is returned.
    if (!value || value->size() > max_bytes)
        return std::nullopt;
    return value;
}

std::optional<std::string> FakeAccessibility::text_before_caret(const AccessibleElement &element,
                                                                std::size_t characters) {
    const auto &before = static_cast<const FakeElement &>(element).before_caret;
    if (!before)
        return std::nullopt;
    // Whole characters from the end, as the accessibility layer counts them.
    std::size_t start = before->size();
    // Each pass steps back one byte, then over UTF-8 continuation bytes (10xxxxxx), so no
    // character is split. For "aé" (61 C3 A9) and one character, start goes 3, 2, 1 and the result
    // is "é". Asking for more than there is stops at 0 and gives the whole text.
    for (std::size_t taken = 0; taken < characters && start > 0; ++taken) {
        do
            --start;
        while (start > 0 && (static_cast<unsigned char>((*before)[start]) & 0xC0) == 0x80);
    }
    return before->substr(start);
}

TerminalKind FakeAccessibility::terminal_kind(const FocusTarget &, std::optional<ElementRole>) {
    return terminal;
}

namespace {

class ScriptedFocusWatch final : public FocusWatch {
public:
    ScriptedFocusWatch(std::function<QResult<void>()> check, const FocusTarget &gained)
        : m_check(std::move(check)), m_gained(gained) {}
    QResult<void> check() override { return m_check(); }
    FocusTarget element_gained() override { return m_gained; }

private:
    std::function<QResult<void>()> m_check;
    // Refers to the fake's own member, so a test can change it while the watch runs; the fake must
    // outlive the watch. The check is a copy and stays as it was when the watch began.
    const FocusTarget &m_gained;
};

} // namespace

std::unique_ptr<FocusWatch> FakeAccessibility::watch_focus(FocusTarget target) {
    if (watch_check)
        return std::make_unique<ScriptedFocusWatch>(watch_check, gained);
    return Accessibility::watch_focus(std::move(target));
}

class FakeAccessibility::Subscription final : public ChangeSubscription {
public:
    explicit Subscription(FakeAccessibility &owner) : m_owner(owner) {}
    ~Subscription() override {
        // Taking the mutex makes destruction wait for an announcement in progress, so the callback
        // can't run once the subscription is gone.
        std::lock_guard lock(m_owner.m_listener_mutex);
        m_owner.m_listener = nullptr;
    }

private:
    FakeAccessibility &m_owner;
};

std::unique_ptr<ChangeSubscription>
FakeAccessibility::follow_changes(const FocusTarget &, std::function<void()> changed) {
    if (!follows_changes)
        return nullptr;
    std::lock_guard lock(m_listener_mutex);
    // There is one slot: a later call replaces the callback held before.
    m_listener = std::move(changed);
    return std::make_unique<Subscription>(*this);
}

bool FakeAccessibility::announce_change() {
    std::lock_guard lock(m_listener_mutex);
    if (!m_listener)
        return false;
    // Runs with the mutex held, so the callback must not drop its subscription or call back into
    // the listener methods, which lock the same mutex.
    m_listener();
    return true;
}

bool FakeAccessibility::has_change_listener() {
    std::lock_guard lock(m_listener_mutex);
    return static_cast<bool>(m_listener);
}

FocusTarget FakeAccessibility::target(const std::shared_ptr<FakeElement> &element,
                                      std::int32_t pid) {
    return FocusTarget::element(element, pid);
}

QResult<void> FakeKeySynth::prepare() {
    log->push_back("synth.prepare");
    // The exchange empties the scripted error, so it fails one call and the next succeeds. The
    // attempt is logged either way.
    if (fail_prepare)
        return fail(*std::exchange(fail_prepare, std::nullopt));
    return {};
}

QResult<void> FakeKeySynth::type_text(std::string_view text) {
    if (before_type)
        before_type();
    log->push_back(fmt::format("synth.type {}", text));
    // A failed attempt appears in the log but not in the typed texts. This error too is used up by
    // one call.
    if (fail_type)
        return fail(*std::exchange(fail_type, std::nullopt));
    typed.emplace_back(text);
    return {};
}

QResult<void> FakeKeySynth::tap(SynthKey key, std::size_t count) {
    log->push_back(
        fmt::format("synth.tap {} {}", key == SynthKey::Return ? "return" : "backspace", count));
    return {};
}

QResult<void> FakeKeySynth::shortcut(Shortcut shortcut) {
    const char *name = shortcut == Shortcut::Paste           ? "paste"
                       : shortcut == Shortcut::TerminalPaste ? "terminal-paste"
                       : shortcut == Shortcut::TerminalCopy  ? "terminal-copy"
                                                             : "copy";
    log->push_back(fmt::format("synth.shortcut {}", name));
    if (on_shortcut)
        on_shortcut(shortcut);
    return {};
}

bool FakeKeySynth::keyboard_grabbed_elsewhere() {
    if (grabbed_polls <= 0)
        return false;
    --grabbed_polls;
    return true;
}

void FakeKeySynth::finish() {
    log->push_back("synth.finish");
}

std::uint64_t FakePasteboard::change_count() {
    // The hook runs first, so a write it makes is already in the count returned.
    if (hook)
        hook("change_count");
    return count;
}

std::optional<std::vector<std::vector<std::string>>> FakePasteboard::item_types() {
    if (items_unreadable)
        return std::nullopt;
    std::vector<std::vector<std::string>> out;
    for (const auto &item : items) {
        std::vector<std::string> names;
        for (const auto &format : item.formats)
            names.push_back(format.type);
        // An item without formats still adds an empty list, which keeps positions equal to the
        // item indexes that read takes.
        out.push_back(std::move(names));
    }
    return out;
}

std::vector<std::string> FakePasteboard::types() {
    std::vector<std::string> out;
    for (const auto &item : items)
        for (const auto &format : item.formats)
            out.push_back(format.type);
    return out;
}

QResult<std::optional<ClipboardFormat>>
FakePasteboard::read(std::size_t item, std::string_view type, std::size_t budget) {
    const QuillsongError unreadable =
        QuillsongError::inject(fmt::format("could not read clipboard type {}", type));
    if (item >= items.size())
        return fail(unreadable);
    // A refusal is a success holding nothing, whereas a bad index or an absent type is an error.
    // It is tested before the formats, so a refused type need not be present.
    if (refused_types.contains(std::string(type)))
        return std::nullopt;
    for (const auto &format : items[item].formats) {
        if (format.type != type)
            continue;
        ClipboardFormat copy = format;
        // One byte beyond the budget is kept to show the caller that the data was too large: 10
        // bytes with a budget of 4 come back as 5.
        if (copy.data.size() > budget)
            copy.data.resize(budget + 1);
        return copy;
    }
    return fail(unreadable);
}

std::uint64_t FakePasteboard::clear() {
    // A write made by the hook is wiped but still counted: from 5, the hook's write gives 6 and
    // clear returns 7.
    if (hook)
        hook("clear");
    items.clear();
    return ++count;
}

bool FakePasteboard::write(const std::vector<ClipboardItem> &new_items) {
    if (hook)
        hook("write");
    // A refused write leaves the items and both counters untouched, though the hook has already
    // run.
    if (refuse_writes)
        return false;
    ++writes;
    items = new_items;
    ++count;
    return true;
}

// The pointer leads into the item list, so it is valid only until the items change; callers run
// their hook before asking for it.
const ClipboardFormat *FakePasteboard::first_of(std::string_view type) const {
    for (const auto &item : items)
        for (const auto &format : item.formats)
            if (format.type == type)
                return &format;
    return nullptr;
}

std::optional<std::string> FakePasteboard::read_string(std::string_view type, std::size_t budget) {
    if (hook)
        hook("read_string");
    const ClipboardFormat *format = first_of(type);
    if (!format)
        return std::nullopt;
    return format->data.size() > budget ? format->data.substr(0, budget + 1) : format->data;
}

std::optional<std::uint64_t> FakePasteboard::served_count() {
    if (hook)
        hook("served_count");
    return served;
}

std::optional<std::string> FakePasteboard::target_reads_text() {
    const ClipboardFormat *format = first_of(plain_text_type);
    if (!format)
        return std::nullopt;
    // Counted only when there was text to read and the clipboard can tell.
    if (served)
        ++*served;
    return format->data;
}

ClipboardItem FakePasteboard::text_item(const std::string &text) {
    ClipboardItem item;
    item.formats.push_back({std::string(plain_text_type), text, std::string(plain_text_type), 8});
    return item;
}

// Calls no hook, so a hook can use it without recursing, and it ignores the refusal flag and the
// write counter.
void FakePasteboard::external_write_text(const std::string &text) {
    items = {text_item(text)};
    ++count;
}

bool FakePasteboard::hand_over(std::chrono::milliseconds deadline) {
    // Recorded even when the hand-over fails; the answer comes at once, without waiting for the
    // deadline.
    hand_overs.push_back(deadline);
    return keeper && !items.empty();
}

} // namespace quillsong::testing
