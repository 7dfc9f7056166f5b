// SPDX-License-Identifier: Apache-2.0
#pragma once
// Object blobs (sealed data, signer, attestation key) taken apart on the
// test side with tpm2-tss's unmarshalling, independent of the plug-in's own
// decoder.
#include <tss2/tss2_tpm2_types.h>

#include <optional>

#include "support/plugin_calls.hpp"

namespace tavek::testing {

// A 32-bit little-endian length L, L private bytes, then one marshalled
// TPMT_PUBLIC running exactly to the end.
struct BlobParts {
    Bytes private_part;
    Bytes public_bytes;
    TPMT_PUBLIC public_area{};
};
// Empty if the length runs past the end, or the public part does not
// unmarshal or leaves bytes over.
std::optional<BlobParts> split_blob(const Bytes& blob);

// 0x04 || x || y of an ECC public area, coordinates as the TPM gave them.
Bytes sec1_point(const TPMT_PUBLIC& area);

}  // namespace tavek::testing
