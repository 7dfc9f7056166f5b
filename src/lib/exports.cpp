// SPDX-License-Identifier: Apache-2.0
// The eleven exported functions. Each says which argument checks apply and
// which operation runs; the rest of the frame is run_data_operation().
#include "tavek_tpm_plugin.h"

#include <cstdlib>
#include <malloc.h>
#include <new>

#include "backend/attestation/attestation.hpp"
#include "backend/memory/wiping_buffer.hpp"
#include "backend/sealing/sealing.hpp"
#include "backend/signing/signing.hpp"
#include "backend/tpm_connection.hpp"
#include "lib/call_frame.hpp"
#include "lib/event_log.hpp"

// C linkage keeps the names unmangled, so a host can look them up as written; the visibility
// attribute exports them even when the build hides symbols by default.
#define TAVEK_EXPORT extern "C" __attribute__((visibility("default")))

using namespace tavek;

TAVEK_EXPORT std::int32_t tavek_tpm_plugin_abi_version(void) { return TAVEK_TPM_PLUGIN_ABI_VERSION; }

// Answers 1 or 0 and never a negative code: any failure to open counts as no usable TPM. It does
// not use run_data_operation, as it has no result to hand out, so it carries its own exception
// barrier.
TAVEK_EXPORT std::int32_t tavek_tpm_available(void) {
    try {
        Result<TpmConnection> tpm = TpmConnection::open();
        if (tpm) {
            tpm->call_succeeded();
            return 1;
        }
        // Not having a TPM is an ordinary answer here, hence Debug, where a failed data operation
        // logs an Error. The text is built inside the lambda, so it costs nothing unless a sink
        // takes the event.
        log::emit(log::Level::Debug, log::backend_target,
                  [&] { return "tavek-tpm-plugin: no usable TPM (" + tpm.error() + ")"; });
        return 0;
    } catch (const std::bad_alloc&) {
        // Neither handler returns a value, so both rely on fatal() not coming back.
        fatal("out of memory");
    } catch (...) {
        fatal("unexpected exception inside the plug-in");
    }
}

// Wipes before it frees: a result may be an unsealed secret, and freed
// heap memory keeps its bytes until something overwrites them. The wipe
// covers the block as the allocator reports it, not `len`, so a host that
// passes a wrong length cannot make it write outside the block.
TAVEK_EXPORT void tavek_tpm_free(std::uint8_t* ptr, size_t len) {
    // `len` only decides whether anything happens: with 0 the call does nothing, and any other
    // value wipes and frees the whole block. A 100-byte block passed with length 5 is still wiped
    // over all its usable bytes. `ptr` must come from an output slot and not have been freed
    // before, since malloc_usable_size and free both need a live heap block.
    if (ptr != nullptr && len != 0) {
        wipe(ptr, malloc_usable_size(ptr));
        std::free(ptr);
    }
}

TAVEK_EXPORT std::int32_t tavek_tpm_seal(const std::uint8_t* data, size_t data_len, std::uint8_t** out_ptr,
                                         size_t* out_len) {
    // A refused argument returns -1 without an event and leaves the slots unwritten; a failed
    // operation also returns -1 but logs its reason. Null data with length 0 passes and seals the
    // empty input.
    if (!slots_given(out_ptr, out_len) || !input_given(data, data_len)) {
        return -1;
    }
    // Capturing by reference is fine because the operation runs before run_data_operation returns.
    return run_data_operation("tavek_tpm_seal", out_ptr, out_len, [&] { return seal(input_range(data, data_len)); });
}

TAVEK_EXPORT std::int32_t tavek_tpm_unseal(const std::uint8_t* blob, size_t blob_len, std::uint8_t** out_ptr,
                                           size_t* out_len) {
    // Unlike the data to seal, a blob may not be null even with length 0. A non-null blob of
    // length 0 passes this check and reaches unseal as an empty range.
    if (!slots_given(out_ptr, out_len) || blob == nullptr) {
        return -1;
    }
    return run_data_operation("tavek_tpm_unseal", out_ptr, out_len,
                              [&] { return unseal(input_range(blob, blob_len)); });
}

TAVEK_EXPORT std::int32_t tavek_tpm_signer_create(std::uint8_t** out_ptr, size_t* out_len) {
    if (!slots_given(out_ptr, out_len)) {
        return -1;
    }
    return run_data_operation("tavek_tpm_signer_create", out_ptr, out_len, [] { return signer_create(); });
}

TAVEK_EXPORT std::int32_t tavek_tpm_signer_public(const std::uint8_t* blob, size_t blob_len, std::uint8_t** out_ptr,
                                                  size_t* out_len) {
    if (!slots_given(out_ptr, out_len) || blob == nullptr) {
        return -1;
    }
    return run_data_operation("tavek_tpm_signer_public", out_ptr, out_len,
                              [&] { return signer_public(input_range(blob, blob_len)); });
}

TAVEK_EXPORT std::int32_t tavek_tpm_signer_sign(const std::uint8_t* blob, size_t blob_len, const std::uint8_t* msg,
                                                size_t msg_len, std::uint8_t** out_ptr, size_t* out_len) {
    // The two inputs follow different rules: the blob must be non-null, while a null message with
    // length 0 is the empty message. A null message with length 3 is refused here, before a range
    // is made from it.
    if (!slots_given(out_ptr, out_len) || blob == nullptr || !input_given(msg, msg_len)) {
        return -1;
    }
    return run_data_operation("tavek_tpm_signer_sign", out_ptr, out_len,
                              [&] { return signer_sign(input_range(blob, blob_len), input_range(msg, msg_len)); });
}

TAVEK_EXPORT std::int32_t tavek_tpm_ak_create(std::uint8_t** out_ptr, size_t* out_len) {
    if (!slots_given(out_ptr, out_len)) {
        return -1;
    }
    return run_data_operation("tavek_tpm_ak_create", out_ptr, out_len, [] { return ak_create(); });
}

TAVEK_EXPORT std::int32_t tavek_tpm_quote(const std::uint8_t* blob, size_t blob_len, const std::uint8_t* nonce,
                                          size_t nonce_len, std::uint8_t** out_ptr, size_t* out_len) {
    // Same split as for signing: an empty nonce may be null, the blob may not. What lengths are
    // acceptable is left to quote().
    if (!slots_given(out_ptr, out_len) || blob == nullptr || !input_given(nonce, nonce_len)) {
        return -1;
    }
    return run_data_operation("tavek_tpm_quote", out_ptr, out_len,
                              [&] { return quote(input_range(blob, blob_len), input_range(nonce, nonce_len)); });
}

TAVEK_EXPORT std::int32_t tavek_tpm_ek_certificate(std::uint8_t** out_ptr, size_t* out_len) {
    if (!slots_given(out_ptr, out_len)) {
        return -1;
    }
    return run_data_operation("tavek_tpm_ek_certificate", out_ptr, out_len, [] { return ek_certificate(); });
}
