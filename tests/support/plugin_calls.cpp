#include "support/plugin_calls.hpp"

namespace tavek::testing {
namespace {

template <class Invoke>
Call run(Invoke&& invoke) {
    CaptureSink sink;
    Call call;
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    call.status = invoke(&out, &size);
    if (call.status == 0) {
        if (size != 0) {
            call.bytes.assign(out, out + size);
        }
        tavek_tpm_free(out, size);
    }
    call.events = sink.take();
    return call;
}

const std::uint8_t* data_or_null(const Bytes& bytes) { return bytes.empty() ? nullptr : bytes.data(); }

}  // namespace

Call seal(const Bytes& secret) {
    return run([&](auto out, auto size) { return tavek_tpm_seal(data_or_null(secret), secret.size(), out, size); });
}

Call unseal(const Bytes& blob) {
    return run([&](auto out, auto size) { return tavek_tpm_unseal(blob.data(), blob.size(), out, size); });
}

Call signer_create() { return run([](auto out, auto size) { return tavek_tpm_signer_create(out, size); }); }

Call signer_public(const Bytes& blob) {
    return run([&](auto out, auto size) { return tavek_tpm_signer_public(blob.data(), blob.size(), out, size); });
}

Call signer_sign(const Bytes& blob, const std::uint8_t* message, std::size_t message_size) {
    return run([&](auto out, auto size) {
        return tavek_tpm_signer_sign(blob.data(), blob.size(), message, message_size, out, size);
    });
}

Call signer_sign(const Bytes& blob, const Bytes& message) {
    return signer_sign(blob, data_or_null(message), message.size());
}

Call ak_create() { return run([](auto out, auto size) { return tavek_tpm_ak_create(out, size); }); }

Call quote(const Bytes& blob, const Bytes& nonce) {
    return run([&](auto out, auto size) {
        return tavek_tpm_quote(blob.data(), blob.size(), data_or_null(nonce), nonce.size(), out, size);
    });
}

Call ek_certificate() { return run([](auto out, auto size) { return tavek_tpm_ek_certificate(out, size); }); }

}  // namespace tavek::testing
