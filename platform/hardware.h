#pragma once

// A small summary of the machine that two decisions rest on: how many threads a recogniser may
// use, and which speech model the settings page recommends for a language.
//
// Thread contract: plain functions without shared state; callable from any thread. detect reads
// a few small kernel files and never fails: every query that fails falls back to a safe value.

#include "core/model_catalogue.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

struct HardwareProfile {
    // Physical memory in whole MiB; absent when unknown or below 1 MiB.
    std::optional<std::uint64_t> memory_mib;
    // Online logical processors; 2 when the system cannot tell.
    std::size_t logical_cores = 2;
    // The processors recognition may run on; the online count when that query fails.
    std::size_t inference_cores = 2;
    // A 64-bit machine whose processor has the vector extensions the speech library is built for
    // (AVX2 on x86-64, NEON on arm64), found at run time. Only on such a machine do large
    // memory and many cores earn more recognition threads and the larger English model.
    bool capable_machine = false;

    static HardwareProfile detect();

    // The profile from raw query results, with every fallback applied: an online count of 0 or
    // none gives 2, an inference count of 0 or none the online count, memory below 1 MiB none.
    static HardwareProfile from_queries(std::optional<std::uint64_t> online_cpus,
                                        std::optional<std::uint64_t> usable_cpus,
                                        std::optional<std::uint64_t> memory_bytes,
                                        bool capable_processor = false);
};

// The three queries detect is made of, each with the fallbacks of from_queries applied. Memory
// comes from MemTotal in /proc/meminfo; the processors recognition may use are those of this
// process's affinity mask.
std::optional<std::uint64_t> memory_mib();
std::size_t logical_cores();
std::size_t inference_cores();

// The raw answers of the machine, from the platform backend; none where the system cannot tell.
namespace machine {
std::optional<std::uint64_t> online_cpus();
std::optional<std::uint64_t> usable_cpus();
std::optional<std::uint64_t> memory_bytes();
// Whether this is a 64-bit processor with the vector extensions the speech library needs.
bool has_speech_vector_extensions();
} // namespace machine

// An unsigned decimal number after trimming Unicode white space: an optional "+", then digits
// only, without overflow. Anything else (a sign, a unit, an empty text) is none.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// MemTotal of a /proc/meminfo text, in bytes.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo);

// The thread count for the configured model and language: at most 4, or up to 8 for Qwen3-ASR on
// a large capable machine; at least 1.
std::uint32_t recognizer_threads(std::string_view model, std::string_view language,
                                 const HardwareProfile &profile);

// The model the settings page suggests for a two-letter language code: the one the machine suits
// best when this build can install it, else the language's best installable model; none for a
// code the language table lacks or a language without an installable model.
std::optional<std::string_view> recommended_model(std::string_view language,
                                                  const HardwareProfile &profile);
// The same against the given manifest instead of the built-in one.
std::optional<std::string_view> recommended_model(std::string_view language,
                                                  const HardwareProfile &profile,
                                                  const ModelManifest &manifest);

} // namespace quillsong
