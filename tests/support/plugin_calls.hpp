// SPDX-License-Identifier: Apache-2.0
#pragma once
// The exported functions as a test sees them: each call returns its status,
// the result bytes (copied out and given back with tavek_tpm_free) and the
// events it emitted. Events are captured through the internal sink, so tests
// using this link the object library, not the shared object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/capture_sink.hpp"
#include "tavek_tpm_plugin.h"

namespace tavek::testing {

using Bytes = std::vector<std::uint8_t>;

struct Call {
    std::int32_t status = 0;
    Bytes bytes;
    std::vector<CapturedEvent> events;

    bool ok() const { return status == 0; }
    // The message of the single event, or a note saying how many there were.
    std::string error() const {
        if (events.size() != 1) {
            return "<" + std::to_string(events.size()) + " events>";
        }
        return events.front().message();
    }
};

// An empty secret, message or nonce is passed as a null pointer.
Call seal(const Bytes& secret);
Call unseal(const Bytes& blob);
Call signer_create();
Call signer_public(const Bytes& blob);
Call signer_sign(const Bytes& blob, const Bytes& message);
Call ak_create();
Call quote(const Bytes& blob, const Bytes& nonce);
Call ek_certificate();

// The same calls with the caller's own pointers, for what a Bytes cannot
// express: a non-null pointer with length 0, a null pointer with a length.
Call seal_raw(const std::uint8_t* secret, std::size_t secret_len);
Call unseal_raw(const std::uint8_t* blob, std::size_t blob_len);
Call signer_public_raw(const std::uint8_t* blob, std::size_t blob_len);
Call signer_sign_raw(const std::uint8_t* blob, std::size_t blob_len, const std::uint8_t* message,
                     std::size_t message_len);
Call quote_raw(const std::uint8_t* blob, std::size_t blob_len, const std::uint8_t* nonce, std::size_t nonce_len);

// Bytes from a string, for readable test data.
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// `size` bytes that differ from position to position and are not periodic in
// small powers of two, so a swapped, misplaced or dropped chunk shows; the
// same `seed` gives the same bytes.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed = 0x12345678);

}  // namespace tavek::testing
