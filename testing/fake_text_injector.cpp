/*
 * Operations that can fail log the attempt first, then return the armed error or record the
 * success, so the log holds failed attempts too while the counters and the list hold only what
 * worked.
 */
#include "testing/fake_text_injector.h"

#include <utility>

namespace quillsong::testing {

QResult<void> FakeTextInjector::begin_utterance() {
    log->push_back("injector.begin");
    // std::exchange empties the slot as it takes the error out, so the following call succeeds
    // unless the test arms it again.
    if (fail_next_begin)
        return fail(*std::exchange(fail_next_begin, std::nullopt));
    ++begun;
    return {};
}

void FakeTextInjector::end_utterance() {
    log->push_back("injector.end");
    ++ended;
}

QResult<void> FakeTextInjector::inject_text(std::string_view text, Separator separator) {
    // With Separator::Space, "word" becomes " word"; the log and injected both hold this joined
    // form.
    const std::string delivered = (separator == Separator::Space ? " " : "") + std::string(text);
    log->push_back("injector.inject " + delivered);
    if (fail_next_inject)
        return fail(*std::exchange(fail_next_inject, std::nullopt));
    injected.push_back(delivered);
    return {};
}

QResult<void> FakeTextInjector::send_enter() {
    log->push_back("injector.enter");
    if (fail_next_enter)
        return fail(*std::exchange(fail_next_enter, std::nullopt));
    ++enters;
    return {};
}

QResult<void> FakeTextInjector::backspace(std::size_t count) {
    log->push_back("injector.backspace " + std::to_string(count));
    if (fail_next_backspace)
        return fail(*std::exchange(fail_next_backspace, std::nullopt));
    backspaces += count;
    return {};
}

QuillsongError FakeTextInjector::no_focused_field() {
    return QuillsongError::message("No text field was focused, so the transcript was copied to "
                                   "the clipboard \xE2\x80\x94 paste it with Ctrl+V.");
}

} // namespace quillsong::testing
