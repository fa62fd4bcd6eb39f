/*
 * Keeps lifetime counts of dictations, words and characters in shared memory and in a small JSON
 * file, along with a bounded history of recent texts. load_usage_totals comes first: it reads the
 * file, fills the shared counts and decides through a process-wide flag whether they may be
 * written back. Each dictation then passes through add_to_totals, which adds to the counts under
 * their lock and rewrites the file if the flag allows. Loading leaves the flag off when the file
 * could be neither read nor recovered, so that counts restarted from zero do not replace it.
 */
#include "app/usage_totals.h"

#include "core/json_read.h"
#include "core/json_text.h"

#include "app/settings/settings_store.h"
#include "core/log.h"
#include "core/safe_file.h"
#include "core/unicode.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <set>
#include <utility>

namespace quillsong {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "quillsong_app";
constexpr std::string_view record_name = "struct Totals";
// A name's index here is also its slot in m_values and its position in the array form. result()
// and totals_to_json rely on the same order, so it cannot be changed here alone.
constexpr std::array<std::string_view, 3> field_names = {"dictations", "words", "chars"};

// Off until load_usage_totals has settled what the file holds; add_to_totals skips the save while
// it is off.
std::atomic<bool> g_totals_writable{false};

using Json = nlohmann::json;

// Stays at the largest value instead of wrapping: 18446744073709551615 + 1 gives
// 18446744073709551615, where plain unsigned addition would give 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

std::uint64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives a negative number, which the cast alone would turn into a huge
    // one.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Reads the totals record event by event, so that a repeated key is seen (a parsed JSON object
// would keep only the last) and no tree is built for skipped values. Returning false stops the
// parse; the reason is kept in m_error.
class TotalsReader final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return value(json_found_text(Json(nullptr))); }
    bool boolean(bool b) override { return value(json_found_text(Json(b))); }
    // The library reports numbers with a minus sign here, including -0, which is accepted as 0. A
    // truly negative number is an integer of the wrong size, hence "invalid value" and not
    // "invalid type".
    bool number_integer(number_integer_t n) override {
        if (n >= 0)
            return number_unsigned(static_cast<number_unsigned_t>(n));
        return value(json_found_text(Json(n)), Wrong::Value);
    }
    // The one event that hands value() a count. The other scalars bring only a description and are
    // refused wherever a count is expected.
    bool number_unsigned(number_unsigned_t n) override {
        return value(json_found_text(Json(n)), Wrong::Type, n);
    }
    // The source text, not the parsed double, so the message shows the number as written.
    bool number_float(number_float_t, const string_t &text) override {
        // An integer too large for 64 bits arrives here as well, so 18446744073709551616 is
        // refused and not rounded.
        return value(fmt::format("floating point `{}`", text));
    }
    bool string(string_t &s) override { return value(json_found_text(Json(s))); }
    bool binary(binary_t &) override { return value("byte array"); }

    bool start_object(std::size_t) override { return open("map", Form::Object); }
    bool start_array(std::size_t) override { return open("sequence", Form::Array); }
    bool key(string_t &name) override {
        // Keys of nested objects belong to values that are being skipped, so they are neither
        // matched nor checked for repeats.
        if (m_depth != 1)
            return true;
        // Unknown names are remembered too, so repeating one of them is also an error.
        if (!m_keys.insert(name).second)
            return refuse(fmt::format("duplicate field `{}`", name));
        m_field = field_index(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &error) override {
        return refuse(std::string(json_library_message(error.what())));
    }

    Result<Totals, std::string> result() const {
        if (!m_error.empty())
            return fail(m_error);
        // Reached when the parse gave no reason but a count is still absent; without it the
        // dereferences below could read empty optionals.
        if (!m_values[0] || !m_values[1] || !m_values[2])
            return fail(fmt::format("invalid type: incomplete value, expected {}", record_name));
        return Totals{*m_values[0], *m_values[1], *m_values[2]};
    }

private:
    enum class Form { Object, Array };
    enum class Wrong { Type, Value };

    static std::optional<std::size_t> field_index(std::string_view name) {
        for (std::size_t i = 0; i < field_names.size(); ++i)
            if (field_names[i] == name)
                return i;
        return std::nullopt;
    }

    // The count a value starting now fills: a known key's value in the record's object or one of
    // the first three elements of its array. Every element of the record's array is counted, so
    // that a length error names the real length.
    std::optional<std::size_t> take_field() {
        // Must be called exactly once for each value inside the record: a call uses up the pending
        // key or advances the element count. At depth 0 the value is the record itself, and below
        // depth 1 it is part of a skipped one.
        if (m_depth != 1)
            return std::nullopt;
        if (m_form == Form::Array) {
            const auto index = m_elements++;
            return index < field_names.size() ? std::optional(index) : std::nullopt;
        }
        return std::exchange(m_field, std::nullopt);
    }

    // Takes every scalar. Returning true without storing anything is how the values of unknown
    // keys and surplus array elements are skipped.
    bool value(const std::string &found, Wrong wrong = Wrong::Type,
               std::optional<std::uint64_t> count = std::nullopt) {
        if (m_depth == 0)
            return refuse(fmt::format("invalid type: {}, expected {}", found, record_name));
        const auto field = take_field();
        if (!field)
            return true;
        if (!count)
            return refuse(fmt::format("invalid {}: {}, expected u64",
                                      wrong == Wrong::Type ? "type" : "value", found));
        m_values[*field] = *count;
        return true;
    }

    // The test asks whether there is a slot, not which one, so slot 0 is caught too. An object or
    // array without a slot is entered, and its contents go by unused at depth 2 and below.
    bool open(std::string_view found, Form form) {
        if (m_depth == 0)
            m_form = form;
        else if (take_field())
            return refuse(fmt::format("invalid type: {}, expected u64", found));
        ++m_depth;
        return true;
    }

    bool close() {
        if (--m_depth != 0)
            return true;
        // Completeness can be judged only here, when the outermost bracket closes. [1,2,3,4] fills
        // three counts, reaches 4 elements and is refused with "invalid length 4, expected struct
        // Totals with 3 elements".
        if (m_form == Form::Array) {
            if (m_elements != field_names.size())
                return refuse(fmt::format("invalid length {}, expected {} with {} elements",
                                          m_elements, record_name, field_names.size()));
            return true;
        }
        for (std::size_t i = 0; i < field_names.size(); ++i)
            if (!m_values[i])
                return refuse(fmt::format("missing field `{}`", field_names[i]));
        return true;
    }

    // Keeps the first reason given. The result is always false, so a handler can return it
    // directly and stop the parser.
    bool refuse(std::string message) {
        if (m_error.empty())
            m_error = std::move(message);
        return false;
    }

    Form m_form = Form::Object;
    std::size_t m_depth = 0;
    // Set by key() and consumed by the value that follows it; empty after an unknown key.
    std::optional<std::size_t> m_field;
    std::size_t m_elements = 0;
    std::set<std::string, std::less<>> m_keys;
    // Empty means not seen yet, which a plain 0 could not express, since 0 is a valid count.
    std::array<std::optional<std::uint64_t>, 3> m_values;
    std::string m_error;
};

// The totals from a file's text, or why the file is invalid; problems are logged and leave
// writes off.
std::optional<Totals> read_or_recover(const fs::path &path, const std::string &text) {
    auto parsed = parse_totals_json(text);
    if (parsed) {
        g_totals_writable.store(true, std::memory_order_release);
        return *parsed;
    }
    const auto &problem = parsed.error();
    auto moved = recover_invalid_file(path, text, totals_to_json(Totals{}));
    if (!moved) {
        log::error(log_target,
                   "invalid lifetime totals in {} ({}); {}; writes are disabled for "
                   "this session",
                   path.string(), problem, moved.error());
        // The flag is not touched here, because load_usage_totals turned it off before reading.
        return std::nullopt;
    }
    log::warn(log_target,
              "invalid lifetime totals in {} ({}); exact source preserved as {} and fresh "
              "counters installed",
              path.string(), problem, moved->string());
    g_totals_writable.store(true, std::memory_order_release);
    return Totals{};
}

} // namespace

fs::path totals_path_in(const fs::path &data_root) {
    return data_root / totals_file_name;
}

std::string totals_to_json(const Totals &totals) {
    return fmt::format(R"({{"dictations":{},"words":{},"chars":{}}})", totals.dictations,
                       totals.words, totals.chars);
}

Result<Totals, std::string> parse_totals_json(std::string_view text) {
    if (auto framing = json_framing_error(text))
        return fail(std::move(*framing));
    TotalsReader reader;
    // The returned bool is not needed, as the reader keeps the reason for a failure. The final
    // true makes anything after the JSON value an error.
    Json::sax_parse(text, &reader, Json::input_format_t::json, true);
    return reader.result();
}

// Zeros can mean a missing file, a replaced one or an unusable one; totals_writable() tells the
// last case from the other two.
Totals load_usage_totals(const fs::path &data_root, UsageShared &shared) {
    const fs::path path = totals_path_in(data_root);
    remove_stale_temporaries(path);
    // Turned off first, so that a repeated load cannot inherit permission from an earlier one.
    g_totals_writable.store(false, std::memory_order_release);
    Totals totals;
    auto text = read_text_file_limited(path, totals_read_limit);
    if (text) {
        totals = read_or_recover(path, *text).value_or(Totals{});
    } else if (text.error().kind() == IoErrorKind::NotFound) {
        // The first counted dictation creates the file.
        g_totals_writable.store(true, std::memory_order_release);
    } else {
        log::error(log_target,
                   "could not read lifetime totals from {}; writes are disabled for this session "
                   "and the existing path was left untouched: {}",
                   path.string(), text.error());
    }
    // Done whatever the outcome, so counting goes on in memory even when saving is off.
    shared.totals.with_lock([&](Totals &slot) { slot = totals; });
    return totals;
}

bool totals_writable() {
    return g_totals_writable.load(std::memory_order_acquire);
}

// A word begins at each step from white space, or from the start, to anything else. "  hi there "
// gives 2, and "a - b" gives 3 because the dash stands alone.
std::uint64_t count_words(std::string_view text) {
    std::uint64_t words = 0;
    bool in_word = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = unicode::decode(text, pos);
        const bool space = unicode::is_white_space(decoded.code_point);
        if (!space && !in_word)
            ++words;
        in_word = !space;
        pos += decoded.length;
    }
    return words;
}

// Counts code points, not bytes or visible letters: U+00E9 takes two bytes and counts 1, while e
// followed by the combining accent U+0301 counts 2.
std::uint64_t count_chars(std::string_view text) {
    std::uint64_t chars = 0;
    for (std::size_t pos = 0; pos < text.size(); ++chars)
        pos += unicode::decode(text, pos).length;
    return chars;
}

// Counting is done before the lock is taken, to keep the locked part short. Even an empty text
// adds one dictation. The totals lock is released before the file is written and before the
// history lock is taken.
void add_to_totals(UsageShared &shared, const fs::path &data_root, std::string_view text) {
    const auto words = count_words(text);
    const auto chars = count_chars(text);
    const Totals copy = shared.totals.with_lock([&](Totals &totals) {
        totals.dictations = saturating_add(totals.dictations, 1);
        totals.words = saturating_add(totals.words, words);
        totals.chars = saturating_add(totals.chars, chars);
        return totals;
    });
    // The file receives full sums and not increments, so after a failed save the next successful
    // one makes up for it.
    if (totals_writable()) {
        if (auto written = write_atomic(totals_path_in(data_root), totals_to_json(copy)); !written)
            log::warn(log_target, "save totals: {}", written.error());
    }
    DictationHistoryEntry entry{unix_seconds_now(), std::string(text)};
    shared.history.with_lock([&](std::deque<DictationHistoryEntry> &history) {
        history.push_front(std::move(entry));
        // New entries go in at the front, so what falls off the back is the oldest.
        while (history.size() > dictation_history_limit)
            history.pop_back();
    });
}

namespace usage_totals_testing {

// Sets the flag without a load, so that a test can choose whether add_to_totals saves.
void set_totals_writable(bool writable) {
    g_totals_writable.store(writable, std::memory_order_release);
}

} // namespace usage_totals_testing

} // namespace quillsong
