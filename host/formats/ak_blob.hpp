// SPDX-License-Identifier: Apache-2.0
#pragma once
// Enrolling an attestation key: reading the public area out of an AK blob
// and deciding whether the key it describes can vouch for a quote. Only a
// restricted signing key that the TPM generated and can never export does:
// restricted, because the TPM then signs nothing but structures it made
// itself (a quote), never a digest handed to it; sign-only, because a key
// that also decrypts is not an attestation key; fixedTPM and fixedParent,
// because the key can be neither duplicated off this TPM nor moved under
// another parent; sensitiveDataOrigin, because its private key was made
// inside the TPM and was never known outside it.
//
// The blob is read with the plug-in's own codec (backend/object_blob.hpp).
// No TPM is involved here; that the TPM loads the blob and holds the same
// point is the caller's second check.
#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavek::host {

// The public area stored in a blob, or why the bytes are not a blob.
std::expected<TPMT_PUBLIC, std::string> blob_public_area(std::span<const std::uint8_t> blob);

// The key's 65-byte SEC1 point (0x04 || X || Y) when `area` is an ECC
// P-256 attestation key as described above; otherwise the first property
// it lacks, as a one-line reason.
std::expected<std::vector<std::uint8_t>, std::string> attestation_key_point(const TPMT_PUBLIC& area);

}  // namespace tavek::host
