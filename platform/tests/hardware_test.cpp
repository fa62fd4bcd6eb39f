/*
 * Checks how raw machine facts become a hardware profile, and how that profile decides thread
 * counts and the suggested speech model. Text parsing and the fallbacks for failed queries are
 * tested on fixed inputs, while the detection tests ask the running system the same questions
 * independently and compare. The decision tests build profiles by hand, so their results do not
 * depend on the machine, and run the model choice both with the build's own manifest and with one
 * that knows every model.
 */
#include "platform/hardware.h"

#include "core/model_catalogue.h"
#include "testing/model_manifests.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <span>
#include <sstream>
#include <string>

using namespace quillsong;
using quillsong::testing::manifest_knowing_every_model;

namespace {

constexpr std::uint64_t gib = 1024ull * 1024 * 1024;

TEST(HardwareProfile, ParsesUnsignedDecimals) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> expected;
    };
    // One leading plus and surrounding white space are accepted, including the ideographic space
    // U+3000. The largest 64-bit value, 18446744073709551615, still parses; one more overflows and
    // gives no value instead of wrapping to 0. Digits must be ASCII, so the full-width eight is
    // refused.
    const Case cases[] = {
        {"17179869184\n", 17179869184ull},
        {"+8", 8},
        {" \t8\u3000", 8},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-8", std::nullopt},
        {"8 cores", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++8", std::nullopt},
        {"0x10", std::nullopt},
        {"８", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse_unsigned_decimal(c.text), c.expected) << "'" << c.text << "'";
}

TEST(HardwareProfile, ReadsMemTotalFromMeminfo) {
    // The kB figure is multiplied by 1024 to give bytes, so 16384000 kB becomes 16777216000.
    EXPECT_EQ(parse_meminfo_total("MemTotal:       16384000 kB\nMemFree: 5 kB\n"),
              16384000ull * 1024);
    // The entry need not come first, and the last line needs no line break.
    EXPECT_EQ(parse_meminfo_total("MemFree: 5 kB\nMemTotal: 1024 kB"), 1024ull * 1024);
    EXPECT_EQ(parse_meminfo_total("MemFree: 5 kB\n"), std::nullopt);
    EXPECT_EQ(parse_meminfo_total("MemTotal: lots kB\n"), std::nullopt);
    EXPECT_EQ(parse_meminfo_total("MemTotal: 1024 MB\n"), std::nullopt);
    // This number does not fit in 64 bits even before the multiplication, so the result is empty,
    // as for a missing entry.
    EXPECT_EQ(parse_meminfo_total("MemTotal: 99999999999999999999 kB\n"), std::nullopt);
}

TEST(HardwareProfile, FailedQueriesFallBack) {
    struct Case {
        std::optional<std::uint64_t> online, usable, memory;
        std::size_t logical, inference;
        std::optional<std::uint64_t> mib;
    };
    // An online count that is zero or missing becomes 2 logical cores, and a usable count that is
    // zero or missing takes the logical count. With both missing, both end at 2. Memory is rounded
    // down to whole MiB, and a result of zero counts as unknown: 1048576 bytes give 1, one byte
    // less gives no value.
    const Case cases[] = {
        {8, 6, 16 * gib, 8, 6, 16384},
        {0, 6, 16 * gib, 2, 6, 16384},
        {std::nullopt, std::nullopt, std::nullopt, 2, 2, std::nullopt},
        {12, 0, 1024 * 1024, 12, 12, 1},
        {12, std::nullopt, 1024 * 1024 - 1, 12, 12, std::nullopt},
        {4, 4, 0, 4, 4, std::nullopt},
    };
    for (const Case &c : cases) {
        const auto profile = HardwareProfile::from_queries(c.online, c.usable, c.memory);
        EXPECT_EQ(profile.logical_cores, c.logical);
        EXPECT_EQ(profile.inference_cores, c.inference);
        EXPECT_EQ(profile.memory_mib, c.mib);
        // Capability is not derived from the counts; it stays false unless the fourth argument
        // sets it.
        EXPECT_FALSE(profile.capable_machine);
    }
    EXPECT_TRUE(HardwareProfile::from_queries(4, 4, 0, true).capable_machine);
}

TEST(HardwareProfile, DetectsThisMachine) {
    const auto profile = HardwareProfile::detect();
    EXPECT_EQ(profile.logical_cores, static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
    // The inference count follows the affinity mask, not the number of online processors, so the
    // two differ when the process is pinned to some of them. The pid 0 asks about the calling
    // thread.
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(profile.inference_cores, static_cast<std::size_t>(CPU_COUNT(&set)));
    ASSERT_TRUE(profile.memory_mib.has_value());
    const auto pages = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES));
    const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
    // Shifting right by 20 divides the bytes by 1048576 and drops the remainder, the same rounding
    // down as in the profile.
    EXPECT_EQ(*profile.memory_mib, (pages * page_size) >> 20);
}

// Whether the processor lists the flag in /proc/cpuinfo ("flags" on x86-64, "Features" on arm64).
bool cpuinfo_lists(std::string_view flag) {
    // If the file cannot be opened, the first getline fails and the answer is false.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (!line.starts_with("flags") && !line.starts_with("Features"))
            continue;
        // Splitting into words makes the match exact: looking for "avx" would not be satisfied by
        // "avx2". In a line without a colon, find returns npos, and adding 1 wraps to 0, so the
        // whole line is searched.
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string word;
        while (words >> word)
            if (word == flag)
                return true;
    }
    return false;
}

// A manifest with a digest for every file of every catalogue model, so that the machine's own
// suggestion is never overruled by what a build can install.

// A capable machine is a 64-bit one whose processor has the vector extensions the speech library
// is built for; on one, a large Qwen3 machine gets more threads and English its larger model.
TEST(HardwareProfile, ACapableMachineHasTheSpeechLibrarysVectorExtensions) {
    struct utsname system {};
    ASSERT_EQ(::uname(&system), 0);
    const std::string_view arch = system.machine;
    const bool vector = (arch == "x86_64" && cpuinfo_lists("avx2")) ||
                        (arch == "aarch64" && cpuinfo_lists("asimd"));
    // Only the detected capability is kept. Cores and memory are overwritten with the smallest
    // values that earn 8 threads and the larger English model, so the outcomes below depend on the
    // vector extensions alone.
    auto large = HardwareProfile::detect();
    large.inference_cores = 8;
    large.memory_mib = 16384;
    EXPECT_EQ(recognizer_threads("qwen3-asr-0.6b", "en", large), vector ? 8u : 4u) << arch;
    const std::string_view english = vector ? "qwen3-asr-0.6b" : "sensevoice";
    EXPECT_EQ(recommended_model("en", large, manifest_knowing_every_model()), english) << arch;
    // Whatever the machine suits, English gets the model this build can install.
    EXPECT_EQ(recommended_model("en", large), "parakeet-tdt-v3") << arch;
}

// Builds a profile without asking the system. Zero inference cores are passed on as they are, to
// test that case, while the logical count is kept at 1 or more.
HardwareProfile profile(std::size_t cores, std::optional<std::uint64_t> mib, bool capable) {
    HardwareProfile p;
    p.inference_cores = cores;
    p.logical_cores = std::max<std::size_t>(cores, 1);
    p.memory_mib = mib;
    p.capable_machine = capable;
    return p;
}

TEST(HardwareProfile, RecognizerThreads) {
    struct Case {
        std::string_view model;
        std::string_view language;
        HardwareProfile hardware;
        std::uint32_t threads;
    };
    const std::string_view qwen = "qwen3-asr-0.6b";
    // For Qwen3 on a capable machine the ceiling is 8 threads from 16384 MiB, 6 from 8192 MiB or
    // with unknown memory, and 4 below that. A machine that is not capable, or another model, has
    // a ceiling of 4. The usable cores then cap the number, with a minimum of 1: 10 cores with
    // 12288 MiB give 6, but 5 cores with 8192 MiB give 5. An empty model name is resolved through
    // the language, so "hi" is treated as Qwen3 and "fr" is not.
    const Case cases[] = {
        {qwen, "en", profile(10, 16384, true), 8},
        {qwen, "en", profile(10, 12288, true), 6},
        {qwen, "en", profile(6, 32768, true), 6},
        {qwen, "en", profile(5, 8192, true), 5},
        {qwen, "en", profile(8, 16383, true), 6},
        {qwen, "en", profile(10, 8191, true), 4},
        {qwen, "en", profile(10, 32768, false), 4},
        {qwen, "en", profile(7, std::nullopt, true), 6},
        {qwen, "en", profile(4, std::nullopt, true), 4},
        {qwen, "en", profile(10, std::nullopt, false), 4},
        {qwen, "en", profile(4, 32768, true), 4},
        {qwen, "en", profile(3, 32768, true), 3},
        {qwen, "en", profile(0, 32768, true), 1},
        {"", "hi", profile(10, 16384, true), 8},
        {"parakeet-tdt-v3", "en", profile(10, 32768, true), 4},
        {"", "fr", profile(10, 32768, true), 4},
        {"sensevoice", "en", profile(2, 32768, true), 2},
        {"whisper", "en", profile(10, 32768, true), 4},
        {"", "", profile(0, std::nullopt, false), 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(recognizer_threads(c.model, c.language, c.hardware), c.threads)
            << c.model << "/" << c.language << " cores " << c.hardware.inference_cores;
}

TEST(HardwareProfile, RecommendedModel) {
    struct Case {
        std::string_view language;
        HardwareProfile hardware;
        std::optional<std::string_view> model;
    };
    // This build cannot install Qwen3-ASR or SenseVoice (their digests are unknown), so the
    // machine's own suggestion gives way to the language's installable model, or to none.
    const Case cases[] = {
        {"en", profile(8, 16384, true), "parakeet-tdt-v3"},
        {"en", profile(8, 16383, true), "parakeet-tdt-v3"},
        {"en", profile(7, 65536, true), "parakeet-tdt-v3"},
        {"en", profile(16, 65536, false), "parakeet-tdt-v3"},
        {"zh", profile(16, 65536, true), std::nullopt},
        {"hi", profile(1, std::nullopt, false), std::nullopt},
        {"fr", profile(8, 16384, false), "parakeet-tdt-v3"},
        {"ja", profile(8, 16384, false), std::nullopt},
        {"xx", profile(8, 16384, false), std::nullopt},
        {"", profile(8, 16384, false), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(recommended_model(c.language, c.hardware), c.model) << c.language;
}

// Where every model can be installed, the machine decides: English gets Qwen3-ASR on a capable
// machine with 16 GiB and 8 cores, SenseVoice on any other; other languages their own model.
TEST(HardwareProfile, RecommendedModelWhenEveryModelIsInstallable) {
    struct Case {
        std::string_view language;
        HardwareProfile hardware;
        std::optional<std::string_view> model;
    };
    // The English rows miss one condition at a time: 1 MiB too little, one core too few, unknown
    // memory, or no capability. Each miss is enough to fall back to SenseVoice. Hindi keeps Qwen3
    // even with one core and no capability, because it does not depend on the machine. An unknown
    // or empty language has no suggestion, whatever the manifest holds.
    const Case cases[] = {
        {"en", profile(8, 16384, true), "qwen3-asr-0.6b"},
        {"en", profile(8, 16383, true), "sensevoice"},
        {"en", profile(7, 65536, true), "sensevoice"},
        {"en", profile(8, std::nullopt, true), "sensevoice"},
        {"en", profile(16, 65536, false), "sensevoice"},
        {"zh", profile(16, 65536, true), "sensevoice"},
        {"hi", profile(1, std::nullopt, false), "qwen3-asr-0.6b"},
        {"fr", profile(8, 16384, false), "parakeet-tdt-v3"},
        {"ja", profile(8, 16384, false), "sensevoice"},
        {"xx", profile(8, 16384, false), std::nullopt},
        {"", profile(8, 16384, false), std::nullopt},
    };
    const ModelManifest manifest = manifest_knowing_every_model();
    for (const Case &c : cases)
        EXPECT_EQ(recommended_model(c.language, c.hardware, manifest), c.model) << c.language;
}

} // namespace
