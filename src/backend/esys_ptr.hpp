// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one owner for the output structures that ESAPI allocates. Every
// output goes into an EsysPtr the moment the call returns, before anything
// else is done with it, and every one is wiped before it is freed: outputs
// carry secrets (unsealed data), private parts and digests, and choosing
// per call site which ones matter is how sites come to disagree.
#include <cstdlib>
#include <memory>

#include "backend/memory/wiping_buffer.hpp"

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

// Passes an EsysPtr where ESAPI wants a T** for an output:
//
//     EsysPtr<TPM2B_PUBLIC> out_public;
//     TSS2_RC rc = Esys_ReadPublic(..., out(out_public), ...);
//
// What ESAPI wrote is owned by the EsysPtr when the statement of the call
// ends, whatever the call returned, so no raw output pointer exists in the
// caller at all. Hence the call's result goes into a statement of its own:
// within that statement the EsysPtr still reads null. A stack scrub after
// such a call comes on the next line.
template <class T>
class OutPtr {
public:
    explicit OutPtr(EsysPtr<T>& owner) noexcept : owner_(owner) {}
    OutPtr(const OutPtr&) = delete;
    OutPtr& operator=(const OutPtr&) = delete;
    OutPtr(OutPtr&&) = delete;
    OutPtr& operator=(OutPtr&&) = delete;
    ~OutPtr() { owner_.reset(raw_); }

    // NOLINTNEXTLINE(google-explicit-constructor): stands where ESAPI takes T**
    operator T**() noexcept { return &raw_; }

private:
    EsysPtr<T>& owner_;
    T* raw_ = nullptr;
};

template <class T>
OutPtr<T> out(EsysPtr<T>& owner) noexcept {
    return OutPtr<T>(owner);
}

}  // namespace tavek
