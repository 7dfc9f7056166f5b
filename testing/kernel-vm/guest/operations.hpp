// SPDX-License-Identifier: Apache-2.0
#pragma once
// The mixed plug-in operations the guest programs run, each one a complete
// use (create, use, verify) that returns "" or what went wrong.
#include <cstddef>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "checks.hpp"

namespace tavek::vm {

// Blobs made once and then used by every thread at the same time: the same
// key loaded into several resource-manager spaces at once.
struct Shared {
    Bytes secret, sealed;
    Bytes signer, signer_point;
    Bytes ak, ak_point;
    std::optional<Bytes> ek_certificate;  // what NV 0x01C0000A must hold, if provisioned
    std::optional<PcrValues> pcrs;        // what PCRs 0..7 must hold, if provisioned
};
// Makes the shared blobs through the plug-in; throws std::runtime_error.
Shared make_shared();

struct Worker {
    const Shared& shared;
    std::mt19937 random;
    Bytes random_bytes(std::size_t min, std::size_t max);
};

struct Operation {
    const char* name;
    std::string (*run)(Worker&);
};
std::span<const Operation> operations();

}  // namespace tavek::vm
