// The machine queries of the hardware profile on Linux: the kernel's memory total, the online
// processors, the processors this process may run on, and the processor's vector extensions.
// The fallbacks for failed queries are the portable code's.

#include "platform/hardware.h"

#include <sched.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <fstream>

namespace quillsong {

namespace {

constexpr std::size_t meminfo_limit = 64 * 1024;

} // namespace

namespace machine {

std::optional<std::uint64_t> online_cpus() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(online);
}

std::optional<std::uint64_t> usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(CPU_COUNT(&set));
}

std::optional<std::uint64_t> memory_bytes() {
    std::ifstream file("/proc/meminfo", std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string text(meminfo_limit, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return parse_meminfo_total(text);
}

bool has_speech_vector_extensions() {
    // The speech library's x86-64 build uses AVX2 and its arm64 build NEON (Advanced SIMD); other
    // processors, and 32-bit builds, never count as capable.
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#elif defined(__aarch64__)
    return (::getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
#else
    return false;
#endif
}

} // namespace machine

} // namespace quillsong
