#pragma once

#include "core/traits.h"
#include "testing/call_log.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::testing {

// An injector that records what it was asked to do. Failures are armed one at a time: the next
// call of that operation fails with the armed error and disarms it.
class FakeTextInjector final : public TextInjector {
public:
    explicit FakeTextInjector(std::shared_ptr<CallLog> call_log = make_call_log())
        : log(std::move(call_log)) {}

    QResult<void> begin_utterance() override;
    void end_utterance() override;
    QResult<void> inject_text(std::string_view text, Separator separator) override;
    QResult<void> send_enter() override;
    QResult<void> backspace(std::size_t count) override;
    std::string text_before_insertion() override { return before_insertion; }

    // The plain-message error of a delivery with no text field in focus.
    static QuillsongError no_focused_field();

    // What the field holds before the insertion point.
    std::string before_insertion;
    std::optional<QuillsongError> fail_next_begin;
    std::optional<QuillsongError> fail_next_inject;
    std::optional<QuillsongError> fail_next_enter;
    std::optional<QuillsongError> fail_next_backspace;

    int begun = 0; // successful begin_utterance calls
    int ended = 0;
    int enters = 0;
    std::vector<std::string> injected; // texts delivered successfully, each after its separator
    std::size_t backspaces = 0;
    // Receives "injector.begin", "injector.end", "injector.inject <text>", "injector.enter",
    // "injector.backspace N", failed calls included.
    std::shared_ptr<CallLog> log;
};

} // namespace quillsong::testing
