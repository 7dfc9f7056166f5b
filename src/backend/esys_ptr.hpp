// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one owner for the output structures that ESAPI allocates. Every
// output goes into an EsysPtr the moment the call returns, before anything
// else is done with it, and every one is wiped before it is freed: outputs
// carry secrets (unsealed data), private parts and digests, and choosing
// per call site which ones matter is how sites come to disagree.
#include <cstdlib>
#include <memory>

#include "backend/wiping_buffer.hpp"

namespace tavek {

template <class T>
struct WipeThenFree {
    void operator()(T* p) const noexcept {
        wipe(p, sizeof(T));
        std::free(p);
    }
};

template <class T>
using EsysPtr = std::unique_ptr<T, WipeThenFree<T>>;

}  // namespace tavek
