// The machine queries of the hardware profile on Linux: the kernel's memory total, the online
// processors, and the processors this process may run on.

#include "platform/hardware.h"

#include <sched.h>
#include <unistd.h>

#include <fstream>

namespace quillsong {

namespace {

constexpr std::size_t MEMINFO_LIMIT = 64 * 1024;

} // namespace

std::size_t logical_cores() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 2;
}

std::size_t inference_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int usable = CPU_COUNT(&set);
        if (usable > 0)
            return static_cast<std::size_t>(usable);
    }
    return logical_cores();
}

std::optional<std::uint64_t> memory_mib() {
    std::ifstream file("/proc/meminfo", std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string text(MEMINFO_LIMIT, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    auto bytes = parse_meminfo_total(text);
    if (!bytes || (*bytes >> 20) == 0)
        return std::nullopt;
    return *bytes >> 20;
}

} // namespace quillsong
