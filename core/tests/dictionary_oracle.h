#pragma once

// The straightforward replacement pass that the library's faster one must agree with, byte for
// byte and error for error (dictionary_oracle.cpp).

#include "core/dictionary.h"

namespace quillsong::dictionary_oracle {

QResult<std::string> ci_replace_rules(std::span<const ReplacementRule> rules, std::string_view text,
                                      ReplaceWork *work = nullptr);

} // namespace quillsong::dictionary_oracle
