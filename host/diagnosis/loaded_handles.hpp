// SPDX-License-Identifier: Apache-2.0
#pragma once
// How many transient objects and sessions the TPM holds loaded, asked
// straight through /dev/tpm0. That node has no resource manager: what a
// program leaves loaded there stays, and a TPM holds only a few.
#include <optional>
#include <string>

namespace tavek::host {

struct LoadedHandles {
    unsigned objects = 0;   // transient objects
    unsigned sessions = 0;  // loaded sessions, HMAC and policy
};

// TPM2_GetCapability of the handles through `node`; nullopt if the node
// cannot be opened or an answer cannot be read.
std::optional<LoadedHandles> count_loaded(const char* node);

// "3 transient objects and 1 session loaded"
std::string describe_loaded(const LoadedHandles& loaded);

}  // namespace tavek::host
