// The test binary's own operator new, which can be told to fail: from the
// calling thread, every request of at least `bytes` throws std::bad_alloc
// until the guard ends. Lets a test reach the decoders' out-of-memory path
// without exhausting the machine (and under AddressSanitizer, which aborts
// instead of throwing when memory runs out).
#pragma once

#include <cstddef>

namespace mirevale::testing {

class FailAllocationsFrom {
public:
    explicit FailAllocationsFrom(std::size_t bytes);
    ~FailAllocationsFrom();
    FailAllocationsFrom(const FailAllocationsFrom&) = delete;
    FailAllocationsFrom& operator=(const FailAllocationsFrom&) = delete;
    // How many requests failed while the guard was alive.
    static std::size_t failures();
};

}  // namespace mirevale::testing
