// SPDX-License-Identifier: Apache-2.0
#include "support/plugin_calls.hpp"

namespace tavek::testing {
namespace {

// Shared path of every wrapper below. The sink is installed before the call and read after the
// output is freed, so events from both are kept.
template <class Invoke>
Call run(Invoke&& invoke) {
    CaptureSink sink;
    Call call;
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    call.status = invoke(&out, &size);
    if (call.status == 0) {
        // A successful call may report no bytes; `bytes` then stays empty, but the output is still
        // handed to the free function.
        if (size != 0) {
            call.bytes.assign(out, out + size);
        }
        tavek_tpm_free(out, size);
    }
    call.events = sink.take();
    return call;
}

// An empty vector's data() may or may not be null; this makes it null every time, so empty input
// is passed the same way on each run.
const std::uint8_t* data_or_null(const Bytes& bytes) { return bytes.empty() ? nullptr : bytes.data(); }

}  // namespace

// Pointer and length are passed on unchecked, so a test can pair a null pointer with a non-zero
// length.
Call seal_raw(const std::uint8_t* secret, std::size_t secret_len) {
    return run([&](auto out, auto size) { return tavek_tpm_seal(secret, secret_len, out, size); });
}

Call unseal_raw(const std::uint8_t* blob, std::size_t blob_len) {
    return run([&](auto out, auto size) { return tavek_tpm_unseal(blob, blob_len, out, size); });
}

Call signer_public_raw(const std::uint8_t* blob, std::size_t blob_len) {
    return run([&](auto out, auto size) { return tavek_tpm_signer_public(blob, blob_len, out, size); });
}

Call signer_sign_raw(const std::uint8_t* blob, std::size_t blob_len, const std::uint8_t* message,
                     std::size_t message_len) {
    return run(
        [&](auto out, auto size) { return tavek_tpm_signer_sign(blob, blob_len, message, message_len, out, size); });
}

Call quote_raw(const std::uint8_t* blob, std::size_t blob_len, const std::uint8_t* nonce, std::size_t nonce_len) {
    return run([&](auto out, auto size) { return tavek_tpm_quote(blob, blob_len, nonce, nonce_len, out, size); });
}

Call seal(const Bytes& secret) { return seal_raw(data_or_null(secret), secret.size()); }

// The blob's pointer is passed as it is, so for an empty blob it may be null or not; use the raw
// variant where that matters.
Call unseal(const Bytes& blob) { return unseal_raw(blob.data(), blob.size()); }

Call signer_create() {
    return run([](auto out, auto size) { return tavek_tpm_signer_create(out, size); });
}

Call signer_public(const Bytes& blob) { return signer_public_raw(blob.data(), blob.size()); }

Call signer_sign(const Bytes& blob, const Bytes& message) {
    return signer_sign_raw(blob.data(), blob.size(), data_or_null(message), message.size());
}

Call ak_create() {
    return run([](auto out, auto size) { return tavek_tpm_ak_create(out, size); });
}

Call quote(const Bytes& blob, const Bytes& nonce) {
    return quote_raw(blob.data(), blob.size(), data_or_null(nonce), nonce.size());
}

Call ek_certificate() {
    return run([](auto out, auto size) { return tavek_tpm_ek_certificate(out, size); });
}

// The same size and seed give the same bytes, and a shorter result is a prefix of a longer one.
// Seed 0 makes the state 12345, then 3554416254, so the first two bytes are 0x00 and 0xD3.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    std::uint32_t state = seed;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

}  // namespace tavek::testing
