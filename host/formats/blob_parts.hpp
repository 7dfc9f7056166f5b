// SPDX-License-Identifier: Apache-2.0
#pragma once
// A blob taken apart into the two files tpm2-tools keep an object in, and
// put together again from them: pub.bin, the marshalled TPM2B_PUBLIC, and
// priv.bin, the marshalled TPM2B_PRIVATE, as tpm2_create writes them (-u,
// -r) and tpm2_load reads them. The blob holds the same two structures
// without their size fields: a 32-bit little-endian length L, the L bytes
// of the private buffer, then the TPMT_PUBLIC.
#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "backend/tpm_checks.hpp"
#include "blob_kind.hpp"

namespace tavek::host {

struct BlobParts {
    std::vector<std::uint8_t> public_part;   // TPM2B_PUBLIC
    std::vector<std::uint8_t> private_part;  // TPM2B_PRIVATE
};

// The two files of a blob, or why the bytes are not one. A blob's private
// part, and so a priv.bin less its 2-byte size field, holds at most
// max_private_size bytes (backend/tpm_checks.hpp).
std::expected<BlobParts, std::string> split_blob(std::span<const std::uint8_t> blob);

// A blob made of the two files, with the kind of object it holds; or why
// no command of tavek-tpm could use it, naming the file at fault.
struct JoinedBlob {
    std::vector<std::uint8_t> blob;
    BlobKind kind;
};
std::expected<JoinedBlob, std::string> join_blob(std::span<const std::uint8_t> public_part,
                                                 std::span<const std::uint8_t> private_part);

// The storage primary every blob is wrapped under, as tpm2-tools makes it:
// an ECC P-256 restricted decryption key of the owner hierarchy, SHA-256
// name, AES-128-CFB, no scheme, empty unique field.
inline constexpr const char* storage_primary_command =
    "tpm2_createprimary -C o -g sha256 -G ecc256:null:aes128cfb "
    "-a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|restricted|decrypt'";

}  // namespace tavek::host
