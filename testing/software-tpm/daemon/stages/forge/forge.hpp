// SPDX-License-Identifier: Apache-2.0
// A forged TPM2_Create answer that the client's stack cannot tell from a
// real one: outPrivate resized to an exact number of bytes, with the
// parameter encryption and the response HMAC done again.
//
// That is possible because the session that authorizes the command is an
// unsalted, unbound HMAC session on an object with an empty authorization
// value: its session key is empty, so the keys for the response's HMAC and
// for the encryption of its first parameter follow from the two nonces,
// which travel in the clear. A salted or bound session cannot be forged;
// then nothing is changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tavek::swtpm {

// `command` a TPM2_Create with one HMAC session (AES-128-CFB, SHA-256),
// `response` the TPM's successful answer. Returns the answer with an
// outPrivate of `size` bytes (the TPM's bytes, cut or padded with zeros),
// or nothing if the pair is not of that form.
std::optional<std::vector<std::uint8_t>> forge_private_size(std::span<const std::uint8_t> command,
                                                            std::span<const std::uint8_t> response, std::uint16_t size);

// The stage that forges the next successful TPM2_Create answer, armed by
// the control file `forge` ("private-size N", "clear").
class StageModule;
std::unique_ptr<StageModule> forge_module();

}  // namespace tavek::swtpm
