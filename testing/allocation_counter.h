#pragma once

// Counts the calling thread's calls of the global operator new while a CountAllocations object
// lives on that thread. The replacement operators live in allocation_counter.cpp; they forward
// to malloc and free, which the sanitizers still watch.

#include <cstddef>

namespace quillsong::testing {

class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations &) = delete;
    CountAllocations &operator=(const CountAllocations &) = delete;

    // Allocations on this thread since construction.
    std::size_t count() const;
};

} // namespace quillsong::testing
