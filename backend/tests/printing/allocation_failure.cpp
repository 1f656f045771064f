/*
 * Replaces the global operator new and delete with malloc and free versions that can be told to
 * fail: while a guard is alive on a thread, each request from that thread of at least the armed
 * size throws std::bad_alloc and is counted. The guard's constructor arms the threshold and resets
 * the count, and its destructor disarms it.
 */
#include "allocation_failure.h"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t t_fail_from = 0;  // 0: never fail
thread_local std::size_t t_failures = 0;

void* allocate(std::size_t size) {
    if (t_fail_from != 0 && size >= t_fail_from) {
        ++t_failures;
        throw std::bad_alloc();
    }
    // A zero-byte request still allocates one byte, so it gets a distinct non-null pointer and is
    // not taken as a malloc failure.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace mirevale::testing {

FailAllocationsFrom::FailAllocationsFrom(std::size_t bytes) {
    t_fail_from = bytes;
    t_failures = 0;
}

FailAllocationsFrom::~FailAllocationsFrom() { t_fail_from = 0; }

std::size_t FailAllocationsFrom::failures() { return t_failures; }

}  // namespace mirevale::testing
