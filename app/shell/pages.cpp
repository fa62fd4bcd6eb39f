/*
 * Gives access to the embedded pages as views over their bytes, without copying, and encodes HTML
 * into an address a web view can load.
 */
#include "app/shell/pages.h"

#include <glib.h>

#include <memory>

extern "C" {
extern const unsigned char qs_main_html[], qs_main_html_end[];
extern const unsigned char qs_review_html[], qs_review_html_end[];
extern const unsigned char qs_indicator_html[], qs_indicator_html_end[];
}

namespace quillsong::shell {
namespace {

std::string_view span_of(const unsigned char *begin, const unsigned char *end) {
    // The length is the distance between the two symbols, so both must belong to the same page;
    // nothing here relies on a terminating zero.
    return {reinterpret_cast<const char *>(begin), static_cast<std::size_t>(end - begin)};
}

} // namespace

std::string_view page_html(Page page) {
    switch (page) {
    case Page::Main:
        return span_of(qs_main_html, qs_main_html_end);
    case Page::Review:
        return span_of(qs_review_html, qs_review_html_end);
    case Page::Indicator:
        return span_of(qs_indicator_html, qs_indicator_html_end);
    }
    return {};
}

std::string page_data_url(std::string_view html) {
    // GLib allocates the encoded text, so g_free must release it, after the string below has
    // copied it.
    const std::unique_ptr<gchar, decltype(&g_free)> encoded(
        g_base64_encode(reinterpret_cast<const guchar *>(html.data()), html.size()), &g_free);
    return std::string("data:text/html;charset=utf-8;base64,") + encoded.get();
}

} // namespace quillsong::shell
