#pragma once
// Owners for the output structures that ESAPI allocates. Every output goes
// into one of these the moment the call returns, before anything else is
// done with it.
#include <cstdlib>
#include <memory>

#include "backend/wiping_buffer.hpp"

namespace tavek {

struct FreeWithFree {
    void operator()(void* p) const noexcept { std::free(p); }
};

// For outputs that hold key material, digests or secrets: zeroed first.
template <class T>
struct WipeThenFree {
    void operator()(T* p) const noexcept {
        wipe(p, sizeof(T));
        std::free(p);
    }
};

template <class T>
using EsysPtr = std::unique_ptr<T, FreeWithFree>;

template <class T>
using EsysWipedPtr = std::unique_ptr<T, WipeThenFree<T>>;

}  // namespace tavek
