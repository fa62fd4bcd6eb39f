/*
 * Repairs recognised text in small passes over decoded characters, so that a mark or space is
 * judged by its neighbours rather than by its bytes. normalize_text chains three passes in a fixed
 * order: full-width marks after Latin text become ASCII first, the spacing repair then works on
 * those ASCII marks, and capitals come last because they look for the white space the earlier
 * passes put in. SherpaPunctuator sends both already punctuated text and the model's output
 * through that chain. The two collapsers keep no state between calls and treat the space character
 * alone as a separator.
 */
#include "platform/cleaner.h"

#include "core/unicode.h"
#include "core/utf8.h"
#include "platform/asr.h"

#include <optional>
#include <vector>

namespace quillsong {

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_alphanumeric(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII answers without the property tables: dictated text is mostly ASCII.
bool is_white(char32_t c) {
    if (c < 0x80)
        return c == U' ' || (c >= U'\t' && c <= U'\r');
    return unicode::is_white_space(c);
}

bool is_upper(char32_t c) {
    if (c < 0x80)
        return c >= U'A' && c <= U'Z';
    return unicode::is_uppercase(c);
}

bool is_lower(char32_t c) {
    if (c < 0x80)
        return c >= U'a' && c <= U'z';
    return unicode::is_lowercase(c);
}

bool is_sentence_end(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'。' || c == U'！' || c == U'？';
}

// CJK punctuation such as U+3002 lies outside these ranges, so JapaneseSpaceCollapser keeps a
// space that stands beside it.
bool is_east_asian(char32_t c) {
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) ||
           (c >= 0x3130 && c <= 0x318F) || (c >= 0x31F0 && c <= 0x31FF) ||
           (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF65 && c <= 0xFF9F) ||
           (c >= 0x20000 && c <= 0x2FA1F);
}

// The ASCII form of a full-width mark written after Latin text, or nothing.
std::optional<std::string_view> latin_replacement(char32_t c) {
    switch (c) {
    case U'、':
    case U'，':
        return ", ";
    case U'。':
        return ". ";
    case U'！':
        return "! ";
    case U'：':
        return ": ";
    case U'；':
        return "; ";
    case U'？':
        return "? ";
    default:
        return std::nullopt;
    }
}

// Decodes text into characters once, so the passes can look back and ahead cheaply.
std::vector<char32_t> characters(std::string_view text) {
    std::vector<char32_t> out;
    // The byte count is an upper bound on the number of characters, so the vector does not grow
    // while decoding.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = unicode::decode(text, pos);
        out.push_back(decoded.code_point);
        pos += decoded.length;
    }
    return out;
}

void append_all(std::vector<char32_t> &out, std::string_view text) {
    for (char32_t c : characters(text))
        out.push_back(c);
}

std::vector<char32_t> latin_punctuation_pass(const std::vector<char32_t> &in) {
    std::vector<char32_t> out;
    out.reserve(in.size() + 8);
    // White space does not update this, so a full-width comma is still replaced when a space
    // separates it from the Latin word before it.
    std::optional<char32_t> last_visible;
    for (char32_t c : in) {
        const auto replacement = latin_replacement(c);
        if (replacement && last_visible && is_ascii_alphanumeric(*last_visible)) {
            append_all(out, *replacement);
            // Remembering the ASCII mark stops a second replacement in a row: in "ok。！" the first
            // mark becomes ". ", and the second stays as it is because a full stop is not
            // alphanumeric.
            last_visible = static_cast<char32_t>((*replacement)[0]);
            continue;
        }
        out.push_back(c);
        if (!is_white(c))
            last_visible = c;
    }
    return out;
}

std::vector<char32_t> spacing_pass(const std::vector<char32_t> &in) {
    std::vector<char32_t> out;
    out.reserve(in.size() + 8);
    for (char32_t c : in) {
        // Compares with the last character written, not the last one read, so the space that came
        // with a replaced mark merges with one that already followed it. Tabs and line breaks are
        // kept.
        if (c == U' ' && !out.empty() && out.back() == U' ')
            continue;
        // A lower-case letter is required before the mark so that initials stay together:
        // "done.Then" becomes "done. Then", while "U.S.A" is left alone. The size test guards the
        // look back over two characters.
        if (is_upper(c) && out.size() >= 2) {
            const char32_t mark = out[out.size() - 1];
            if ((mark == U'.' || mark == U'!' || mark == U'?') && is_lower(out[out.size() - 2]))
                out.push_back(U' ');
        }
        out.push_back(c);
    }
    return out;
}

std::string capitals_pass(const std::vector<char32_t> &all) {
    std::size_t begin = 0;
    std::size_t end = all.size();
    // Trimming comes first so that the first visible character counts as a sentence start; it also
    // removes the space left behind by a replaced mark at the end.
    while (begin < end && is_white(all[begin]))
        ++begin;
    while (end > begin && is_white(all[end - 1]))
        --end;

    std::string out;
    out.reserve(end - begin + 8);
    bool sentence_start = true;
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = all[i];
        // An ASCII mark needs white space after it before a capital is due, which leaves
        // "example.com" alone. The full-width marks count as a break by themselves, since no space
        // normally follows them.
        const bool after_break = i == begin || is_white(all[i - 1]) || all[i - 1] == U'。' ||
                                 all[i - 1] == U'！' || all[i - 1] == U'？';
        if (sentence_start && unicode::is_alphabetic(c) && after_break) {
            out += unicode::upper_case(c);
            sentence_start = false;
        } else {
            unicode::append_utf8(out, c);
            // Any visible character uses up the sentence start, so a word after an opening quote
            // or bracket keeps its case.
            if (!is_white(c))
                sentence_start = false;
        }
        // Must follow the branch above, which has just cleared the flag for the mark itself.
        if (is_sentence_end(c))
            sentence_start = true;
    }
    return out;
}

bool holds_punctuation(std::string_view text) {
    for (char32_t c : characters(text)) {
        switch (c) {
        case U'.':
        case U',':
        case U'!':
        case U'?':
        case U':':
        case U';':
        case U'，':
        case U'！':
        case U'？':
        case U'、':
        case U'。':
            return true;
        default:
            break;
        }
    }
    return false;
}

} // namespace

QResult<std::string> AcronymCollapser::clean(std::string_view text) {
    std::vector<std::string_view> pieces;
    // Empty pieces between adjacent spaces are kept. They let the output repeat the original
    // spacing, and they end a run of letters, so "a  b" with two spaces is not joined.
    for (std::size_t start = 0;;) {
        const std::size_t space = text.find(' ', start);
        if (space == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, space - start));
        start = space + 1;
    }
    auto single_letter = [](std::string_view piece) {
        return piece.size() == 1 && is_ascii_letter(piece[0]);
    };
    auto is_upper = [](std::string_view piece) { return piece[0] >= 'A' && piece[0] <= 'Z'; };

    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < pieces.size();) {
        if (i > 0)
            out += ' ';
        std::size_t run = i;
        // The single_letter test must come first: it ends the loop before is_upper can read the
        // first character of an empty piece.
        while (run < pieces.size() && single_letter(pieces[run]) &&
               is_upper(pieces[run]) == is_upper(pieces[i]))
            ++run;
        // In "see u s a now" the run starts at piece 1 and stops at piece 4, so three letters are
        // joined as "USA". A lone "a" gives a run of one and is copied unchanged below.
        if (run - i >= 2) {
            for (std::size_t k = i; k < run; ++k)
                out += static_cast<char>(pieces[k][0] >= 'a' ? pieces[k][0] - 32 : pieces[k][0]);
            i = run;
            continue;
        }
        out += pieces[i];
        ++i;
    }
    return out;
}

std::string normalize_text(std::string_view text) {
    return capitals_pass(spacing_pass(latin_punctuation_pass(characters(text))));
}

QResult<std::string> JapaneseSpaceCollapser::clean(std::string_view text) {
    const std::vector<char32_t> in = characters(text);
    std::string out;
    out.reserve(text.size());
    std::optional<char32_t> last;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char32_t c = in[i];
        // A skipped space leaves last at the character before it. Of two adjacent spaces neither
        // is dropped, because each has the other as a neighbour.
        if (c == U' ' && last && i + 1 < in.size() && is_east_asian(*last) &&
            is_east_asian(in[i + 1]))
            continue;
        unicode::append_utf8(out, c);
        last = c;
    }
    return out;
}

SherpaOnnxOfflinePunctuationConfig punctuation_config(const std::string &model_path, bool debug) {
    SherpaOnnxOfflinePunctuationConfig config{};
    config.model.ct_transformer = model_path.c_str();
    config.model.num_threads = 2;
    config.model.debug = debug ? 1 : 0;
    config.model.provider = "cpu";
    return config;
}

QResult<std::unique_ptr<SherpaPunctuator>>
SherpaPunctuator::open(const SherpaOnnxApi &api, const std::filesystem::path &model) {
    // A named local, because the configuration holds a pointer into this string until the create
    // call has returned.
    const std::string path = path_text(model);
    const SherpaOnnxOfflinePunctuationConfig config = punctuation_config(path);
    const SherpaOnnxOfflinePunctuation *handle = api.CreateOfflinePunctuation(&config);
    if (handle == nullptr)
        return fail(QuillsongError::asr("load punctuation model"));
    // The constructor is private, so std::make_unique could not reach it. The object keeps the
    // address of api and calls through it on destruction, so api must outlive it.
    return std::unique_ptr<SherpaPunctuator>(new SherpaPunctuator(&api, handle));
}

SherpaPunctuator::~SherpaPunctuator() {
    m_api->DestroyOfflinePunctuation(m_handle);
}

QResult<std::string> SherpaPunctuator::clean(std::string_view text) {
    if (unicode::trim(text).empty())
        return std::string(text);
    // One mark anywhere is enough to bypass the model, even the point in "3.5".
    if (holds_punctuation(text))
        return normalize_text(text);
    // The library reads a C string: a NUL would silently cut the text short.
    if (text.find('\0') != std::string_view::npos)
        return fail(QuillsongError::asr("punctuation returned no result"));
    // A string_view need not end in a NUL, so the C call gets its own terminated copy.
    const std::string input(text);
    const char *result = m_api->OfflinePunctuationAddPunct(m_handle, input.c_str());
    if (result == nullptr)
        return fail(QuillsongError::asr("punctuation returned no result"));
    // The result has to be turned into an owned string before the library frees its buffer on the
    // next line.
    const std::string punctuated = utf8::lossy(result);
    m_api->OfflinePunctuationFreeText(result);
    return normalize_text(punctuated);
}

} // namespace quillsong
