// SPDX-License-Identifier: Apache-2.0
#pragma once
// The three kinds of blob the plug-in makes (BlobKind, the plug-in's own
// type), told apart by the public area each carries: a sealed object (a
// keyed-hash object that neither signs nor decrypts), a signer key (an
// unrestricted P-256 signing key) and an attestation key (the same,
// restricted). A command reads its blob through
// read_blob, which refuses a blob of the wrong kind before the TPM is
// asked, naming the kind it is and the commands that take it: the TPM's
// own answer to a wrong kind ("invalid ticket", "the type of the value is
// not appropriate") says neither.
#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "backend/object_blob.hpp"

namespace tavek::host {

// "a sealed blob", "a signer blob (an unrestricted signing key)", ...
std::string kind_name(BlobKind kind);

// The kind a public area describes, or why it is none of the three.
std::expected<BlobKind, std::string> blob_kind(const TPMT_PUBLIC& area);

// Nothing when `blob` (read from `path`) may go to `command`, which takes
// the kinds `accepted`; otherwise why it may not.
std::expected<void, std::string> blob_refusal(const std::string& path, std::span<const std::uint8_t> blob,
                                              const std::string& command, std::initializer_list<BlobKind> accepted);

// Reads the blob at `path` (bounded) and refuses it, with the reason
// above, unless it is of a kind that `command` takes.
std::vector<std::uint8_t> read_blob(const std::string& path, const std::string& command,
                                    std::initializer_list<BlobKind> accepted);

}  // namespace tavek::host
