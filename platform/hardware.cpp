/*
 * Reduces raw machine answers to a profile and derives the recogniser's thread count and the
 * suggested model from it. Queries pass through from_queries, the one place where missing or zero
 * answers get their fallbacks, so the single-value functions agree with detect. The decisions read
 * only their arguments, which lets them be tried with made-up profiles.
 */
#include "platform/hardware.h"

#include "core/decimal.h"
#include "core/model_catalogue.h"
#include "core/unicode.h"

#include <algorithm>

namespace quillsong {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    std::string_view digits = unicode::trim(text);
    // Only one plus is dropped; a second one stays in the text given to the digit parser.
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    return parse_decimal_digits(digits);
}

std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo) {
    constexpr std::string_view key = "MemTotal:";
    // A last line without a newline ends at the text's size, which puts start one past it and ends
    // the loop.
    for (std::size_t start = 0; start < meminfo.size();) {
        std::size_t end = meminfo.find('\n', start);
        if (end == std::string_view::npos)
            end = meminfo.size();
        std::string_view line = meminfo.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(key))
            continue;
        line.remove_prefix(key.size());
        line = unicode::trim(line);
        // "MemTotal:   16384 kB" is trimmed to "16384 kB", then to "16384", and gives 16777216
        // bytes. The first MemTotal line decides: with another unit the result is none, and later
        // lines are not looked at.
        if (!line.ends_with(" kB"))
            return std::nullopt;
        line.remove_suffix(3);
        auto kib = parse_unsigned_decimal(line);
        std::uint64_t bytes = 0;
        // The builtin returns true on overflow, so a count of 2^54 or more gives none instead of a
        // wrapped size.
        if (!kib || __builtin_mul_overflow(*kib, 1024u, &bytes))
            return std::nullopt;
        return bytes;
    }
    return std::nullopt;
}

HardwareProfile HardwareProfile::from_queries(std::optional<std::uint64_t> online_cpus,
                                              std::optional<std::uint64_t> usable_cpus,
                                              std::optional<std::uint64_t> memory_bytes,
                                              bool capable_processor) {
    HardwareProfile profile;
    profile.logical_cores =
        online_cpus && *online_cpus > 0 ? static_cast<std::size_t>(*online_cpus) : 2;
    profile.inference_cores = usable_cpus && *usable_cpus > 0
                                  ? static_cast<std::size_t>(*usable_cpus)
                                  : profile.logical_cores;
    // The shift rounds down to whole MiB: 1048575 bytes become 0, which leaves the memory unknown.
    if (memory_bytes && (*memory_bytes >> 20) > 0)
        profile.memory_mib = *memory_bytes >> 20;
    profile.capable_machine = capable_processor;
    return profile;
}

HardwareProfile HardwareProfile::detect() {
    const auto online = machine::online_cpus();
    const auto usable = machine::usable_cpus();
    // A failed inference query falls back to the online count asked again.
    return from_queries(online, usable ? usable : machine::online_cpus(), machine::memory_bytes(),
                        machine::has_speech_vector_extensions());
}

std::optional<std::uint64_t> memory_mib() {
    // Going through the profile gives the same rounding and the same lower limit as detect.
    return HardwareProfile::from_queries(std::nullopt, std::nullopt, machine::memory_bytes())
        .memory_mib;
}

std::size_t logical_cores() {
    return HardwareProfile::from_queries(machine::online_cpus(), std::nullopt, std::nullopt)
        .logical_cores;
}

std::size_t inference_cores() {
    return HardwareProfile::from_queries(machine::online_cpus(), machine::usable_cpus(),
                                         std::nullopt)
        .inference_cores;
}

std::uint32_t recognizer_threads(std::string_view model, std::string_view language,
                                 const HardwareProfile &profile) {
    const auto resolved = resolve_model_id(model, language);
    const std::size_t cores = profile.inference_cores;
    std::size_t cap = 4;
    // Up to four cores the default cap changes nothing. Above that, a capable machine with 8 cores
    // and 16384 MiB gets 8 threads, one with 6 cores and 8192 MiB gets 6, and known memory below
    // 8192 MiB keeps the cap at 4.
    if (resolved == "qwen3-asr-0.6b" && cores >= 5) {
        if (profile.memory_mib) {
            if (*profile.memory_mib >= 8192 && profile.capable_machine)
                cap = cores >= 8 && *profile.memory_mib >= 16384 ? 8 : 6;
        } else if (profile.capable_machine) {
            cap = 6;
        }
    }
    // from_queries never yields 0 cores, but a profile filled in by hand can, and the minimum
    // below would then be 0 threads.
    if (cores == 0)
        return 1;
    return static_cast<std::uint32_t>(std::min(cores, cap));
}

namespace {

// The model the machine suits best, whether or not this build can install it.
std::optional<std::string_view> suited_model(std::string_view language,
                                             const HardwareProfile &profile) {
    if (language == "zh")
        return "sensevoice";
    if (language == "hi")
        return "qwen3-asr-0.6b";
    // Unknown memory counts as too little here, whereas recognizer_threads still raises its cap
    // without it.
    if (language == "en") {
        const bool large = profile.capable_machine && profile.memory_mib &&
                           *profile.memory_mib >= 16384 && profile.inference_cores >= 8;
        return large ? "qwen3-asr-0.6b" : "sensevoice";
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string_view> recommended_model(std::string_view language,
                                                  const HardwareProfile &profile) {
    // The suited model is only a preference; the catalogue settles what can be installed for the
    // language.
    return best_installable_model(language, suited_model(language, profile));
}

std::optional<std::string_view> recommended_model(std::string_view language,
                                                  const HardwareProfile &profile,
                                                  const ModelManifest &manifest) {
    return best_installable_model(language, suited_model(language, profile), manifest);
}

} // namespace quillsong
