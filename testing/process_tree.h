#pragma once

// The processes a program started, read from /proc, for tests that look at what a program runs.

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillsong::testing {

// Every process started below pid, and theirs, at this moment. A child is listed under the
// thread that started it, so every thread of each process is read.
std::vector<pid_t> descendants(pid_t pid);

// The name the kernel keeps for process pid (cut to 15 bytes); empty once it has ended.
std::string process_name(pid_t pid);

} // namespace quillsong::testing
