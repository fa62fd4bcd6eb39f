#pragma once

#include "core/traits.h"

#include <functional>
#include <string>
#include <vector>

namespace quillsong::testing {

// A cleaner that applies a given function and keeps every text it received.
class FakeTextCleaner final : public TextCleaner {
public:
    using Fn = std::function<QResult<std::string>(std::string_view)>;

    explicit FakeTextCleaner(Fn fn) : m_fn(std::move(fn)) {}

    QResult<std::string> clean(std::string_view text) override {
        inputs.emplace_back(text);
        return m_fn(text);
    }

    // Upper-cases the first ASCII letter and ends the text with a full stop, as a punctuating
    // cleaner does to every chunk it sees.
    static Fn capitalise_and_stop();
    // Always fails with the message.
    static Fn failing(std::string message);

    std::vector<std::string> inputs;

private:
    Fn m_fn;
};

} // namespace quillsong::testing
