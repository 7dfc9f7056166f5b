// SPDX-License-Identifier: Apache-2.0
#include "operations.hpp"

#include <cstdio>
#include <cstdlib>

#include "tavek_tpm_plugin.h"

namespace bench {
namespace {

// A plug-in call that fails makes every number after it meaningless.
Output checked(const char* name, std::int32_t status, std::uint8_t* ptr, std::size_t len) {
    if (status != 0) {
        std::fprintf(stderr, "tavek-bench: %s returned %d\n", name, status);
        std::abort();
    }
    return {ptr, len};
}

// The probe hands out no buffer; its answer travels in len.
Output probe_answer(int answer) { return {nullptr, static_cast<std::size_t>(answer)}; }

#define PLUGIN_CALL(name, ...)                                              \
    [](const Fixtures& in) -> Output {                                      \
        (void)in;                                                           \
        std::uint8_t* ptr = nullptr;                                        \
        std::size_t len = 0;                                                \
        std::int32_t status = name(__VA_ARGS__ __VA_OPT__(, ) & ptr, &len); \
        return checked(#name, status, ptr, len);                            \
    }

}  // namespace

const char* impl_name(Impl impl) { return impl == Impl::plugin ? "plugin" : "baseline"; }

const std::vector<Operation>& operations() {
    static const std::vector<Operation> table = {
        {"seal", 1, PLUGIN_CALL(tavek_tpm_seal, in.secret.data(), in.secret.size()),
         [](const Fixtures& in) { return baseline_seal(in.secret); }},
        {"unseal", 1, PLUGIN_CALL(tavek_tpm_unseal, in.sealed_blob.data(), in.sealed_blob.size()),
         [](const Fixtures& in) { return baseline_unseal(in.sealed_blob); }},
        {"signer_create", 1, PLUGIN_CALL(tavek_tpm_signer_create),
         [](const Fixtures&) { return baseline_signer_create(); }},
        {"signer_public", 1, PLUGIN_CALL(tavek_tpm_signer_public, in.signer_blob.data(), in.signer_blob.size()),
         [](const Fixtures& in) { return baseline_signer_public(in.signer_blob); }},
        {"signer_sign", 1,
         PLUGIN_CALL(tavek_tpm_signer_sign, in.signer_blob.data(), in.signer_blob.size(), in.message.data(),
                     in.message.size()),
         [](const Fixtures& in) { return baseline_signer_sign(in.signer_blob, in.message); }},
        {"ak_create", 1, PLUGIN_CALL(tavek_tpm_ak_create), [](const Fixtures&) { return baseline_ak_create(); }},
        {"quote", 1,
         PLUGIN_CALL(tavek_tpm_quote, in.ak_blob.data(), in.ak_blob.size(), in.nonce.data(), in.nonce.size()),
         [](const Fixtures& in) { return baseline_quote(in.ak_blob, in.nonce); }},
        {"ek_certificate", 1, PLUGIN_CALL(tavek_tpm_ek_certificate),
         [](const Fixtures&) { return baseline_ek_certificate(); }},
        {"available", 20, [](const Fixtures&) { return probe_answer(tavek_tpm_available()); },
         [](const Fixtures&) { return probe_answer(baseline_available()); }},
    };
    return table;
}

const Operation* find_operation(const std::string& name) {
    for (const Operation& op : operations()) {
        if (name == op.name) {
            return &op;
        }
    }
    return nullptr;
}

void release(Impl impl, Output out) {
    if (out.ptr == nullptr) {
        return;
    }
    if (impl == Impl::plugin) {
        tavek_tpm_free(out.ptr, out.len);
    } else {
        std::free(out.ptr);
    }
}

std::vector<std::uint8_t> bytes_of(Impl impl, Output out) {
    std::vector<std::uint8_t> bytes;
    if (out.ptr != nullptr) {
        bytes.assign(out.ptr, out.ptr + out.len);
    }
    release(impl, out);
    return bytes;
}

}  // namespace bench
