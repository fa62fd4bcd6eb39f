#pragma once

// The three pages the windows show, embedded in the program at build time, and the data
// addresses the web views load them from.
//
// Thread contract: every function may be called from any thread.

#include <string>
#include <string_view>

namespace quillsong::shell {

enum class Page { Main, Review, Indicator };

// The page's bytes as built.
std::string_view page_html(Page page);

// "data:text/html;charset=utf-8;base64," followed by the standard base64 of html.
std::string page_data_url(std::string_view html);

} // namespace quillsong::shell
