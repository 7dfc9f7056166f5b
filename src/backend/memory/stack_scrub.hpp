// SPDX-License-Identifier: Apache-2.0
#pragma once
// tpm2-tss encrypts a command's first parameter and decrypts a response's
// in buffers on its own stack, and returns without clearing them: after
// TPM2_Unseal two plaintext copies of the secret lie in the dead frames
// below the caller's. Nothing else overwrites them until the caller's next
// deep call, if it makes one, so after an ESAPI call that carried a secret
// the library overwrites that stack itself.
#include <cstddef>

namespace tavek {

// How far below the caller's frame scrub_stack_below() reaches. Measured
// below the frame that calls them, Esys_Create and Esys_Unseal reach about
// 4.5 KiB on tpm2-tss 3.2.1 and 4.1.3, and about 13 KiB with TSS2_LOG at
// trace level; the copies after TPM2_Unseal lie about 1.4 KiB down.
inline constexpr std::size_t stack_scrub_depth = std::size_t{16} * 1024;

// Overwrites with zeros the stack_scrub_depth bytes of stack below the
// frame of its caller, in a way the optimiser keeps. Call it right after
// the ESAPI call, from the function that made it, so that it reaches the
// frames that call used. Under AddressSanitizer's detection of use after
// return the frames of both live on its own fake stack instead, and this
// overwrites an array of its own there: harmless, if of no use.
void scrub_stack_below() noexcept;

}  // namespace tavek
