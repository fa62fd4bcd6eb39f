#include "testing/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void *allocate(std::size_t size) {
    if (counting)
        ++allocations;
    if (void *p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void *allocate_nothrow(std::size_t size) noexcept {
    if (counting)
        ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

namespace quillsong::testing {

CountAllocations::CountAllocations() {
    allocations = 0;
    counting = true;
}

CountAllocations::~CountAllocations() {
    counting = false;
}

std::size_t CountAllocations::count() const {
    return allocations;
}

} // namespace quillsong::testing

// Every unaligned form is replaced, so each allocation is released by its own pair: mixing ours
// with the sanitizer runtime's would be reported as a mismatch. The aligned forms stay the
// runtime's, a consistent pair of their own.
void *operator new(std::size_t size) {
    return allocate(size);
}
void *operator new[](std::size_t size) {
    return allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return allocate_nothrow(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return allocate_nothrow(size);
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
