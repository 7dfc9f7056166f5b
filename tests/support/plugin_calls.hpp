#pragma once
// The exported functions as a test sees them: each call returns its status,
// the result bytes (copied out and given back with tavek_tpm_free) and the
// events it emitted. Events are captured through the internal sink, so tests
// using this link the object library, not the shared object.
#include <cstdint>
#include <string>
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

Call seal(const Bytes& secret);
Call unseal(const Bytes& blob);
Call signer_create();
Call signer_public(const Bytes& blob);
Call signer_sign(const Bytes& blob, const Bytes& message);
Call signer_sign(const Bytes& blob, const std::uint8_t* message, std::size_t size);
Call ak_create();
Call quote(const Bytes& blob, const Bytes& nonce);
Call ek_certificate();

// Bytes from a string, for readable test data.
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace tavek::testing
