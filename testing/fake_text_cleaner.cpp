/*
 * Builds the two ready-made functions a FakeTextCleaner can run: one edits text in a predictable
 * way, the other answers any input with an error.
 */
#include "testing/fake_text_cleaner.h"

namespace quillsong::testing {

FakeTextCleaner::Fn FakeTextCleaner::capitalise_and_stop() {
    return [](std::string_view text) -> QResult<std::string> {
        std::string out(text);
        // Only leading spaces are skipped: " hi" becomes " Hi.", while "1st" just gains the stop.
        for (char &c : out) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
                break;
            }
            if (c != ' ')
                break;
        }
        if (!out.empty() && out.back() != '.')
            out += '.';
        return out;
    };
}

FakeTextCleaner::Fn FakeTextCleaner::failing(std::string message) {
    return [message = std::move(message)](std::string_view) -> QResult<std::string> {
        return fail(QuillsongError::other(message));
    };
}

} // namespace quillsong::testing
