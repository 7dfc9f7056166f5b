// SPDX-License-Identifier: Apache-2.0
#include "operations.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

// A plug-in call that fails makes every number after it meaningless.
Output checked(const char* name, std::int32_t status, std::uint8_t* ptr, std::size_t len) {
    if (status != 0) {
        std::fprintf(stderr, "tavek-bench: %s returned %d\n", name, status);
        std::abort();
    }
    // The buffer still belongs to the plug-in's allocator, so it has to go back through release
    // with the same Impl.
    return {ptr, len};
}

// The probe hands out no buffer; its answer travels in len.
Output probe_answer(int answer) { return {nullptr, static_cast<std::size_t>(answer)}; }

// Builds a lambda that calls one entry of the plug-in's table and turns its out-parameters into an
// Output. The extra arguments may refer to in. __VA_OPT__ adds the comma only when there are some:
// PLUGIN_CALL(signer_create) calls api.signer_create(&ptr, &len), while seal with two arguments
// calls api.seal(data, size, &ptr, &len).
#define PLUGIN_CALL(name, ...)                                                  \
    [](const PluginApi& api, const Fixtures& in) -> Output {                    \
        (void)in;                                                               \
        std::uint8_t* ptr = nullptr;                                            \
        std::size_t len = 0;                                                    \
        std::int32_t status = api.name(__VA_ARGS__ __VA_OPT__(, ) & ptr, &len); \
        return checked("tavek_tpm_" #name, status, ptr, len);                   \
    }

// Filled by position, so the order must follow the members of PluginApi. Two entries of the same
// type could be swapped without a compile error.
const PluginApi linked = {tavek_tpm_seal,        tavek_tpm_unseal,    tavek_tpm_signer_create, tavek_tpm_signer_public,
                          tavek_tpm_signer_sign, tavek_tpm_ak_create, tavek_tpm_quote,         tavek_tpm_ek_certificate,
                          tavek_tpm_available,   tavek_tpm_free};

// Fn is deduced from the member being filled, so the symbol takes on that member's type. dlsym
// knows names only and cannot check that the signature fits.
template <class Fn>
void find(void* so, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(dlsym(so, name));
    if (fn == nullptr) {
        std::fprintf(stderr, "tavek-bench: %s not in the plug-in with ESAPI's own crypto\n", name);
        std::exit(1);
    }
}

// Loaded once, never unloaded: its calls are timed beside the linked one's.
const PluginApi* esys_crypto_plugin() {
#ifdef TAVEK_BENCH_ESYS_CRYPTO_PLUGIN
    // A function-local static, so the load runs on the first call and later calls only return the
    // address.
    static const PluginApi api = [] {
        // RTLD_NOW resolves the library's functions here, so that no timed call pays for lazy
        // binding. RTLD_LOCAL keeps its symbols, which have the same names as the linked
        // plug-in's, out of the global scope.
        void* so = dlopen(TAVEK_BENCH_ESYS_CRYPTO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (so == nullptr) {
            std::fprintf(stderr, "tavek-bench: %s\n", dlerror());
            std::exit(1);
        }
        PluginApi loaded{};
        find(so, "tavek_tpm_seal", loaded.seal);
        find(so, "tavek_tpm_unseal", loaded.unseal);
        find(so, "tavek_tpm_signer_create", loaded.signer_create);
        find(so, "tavek_tpm_signer_public", loaded.signer_public);
        find(so, "tavek_tpm_signer_sign", loaded.signer_sign);
        find(so, "tavek_tpm_ak_create", loaded.ak_create);
        find(so, "tavek_tpm_quote", loaded.quote);
        find(so, "tavek_tpm_ek_certificate", loaded.ek_certificate);
        find(so, "tavek_tpm_available", loaded.available);
        find(so, "tavek_tpm_free", loaded.free);
        return loaded;
    }();
    return &api;
#else
    // Null means that the build has no such plug-in. timed_impls then leaves it out, and main
    // refuses it for callgrind.
    return nullptr;
#endif
}

}  // namespace

// These texts fill the impl column of the CSV and are the names that main accepts, so they must
// stay in step with it.
const char* impl_name(Impl impl) {
    switch (impl) {
        case Impl::plugin: return "plugin";
        case Impl::plugin_esys: return "plugin_esys";
        case Impl::baseline: break;
    }
    return "baseline";
}

// Null for the baseline, which has no function table, and for plugin_esys when it was not built
// in. Test the result before using it for those two.
const PluginApi* plugin_api(Impl impl) {
    switch (impl) {
        case Impl::plugin: return &linked;
        case Impl::plugin_esys: return esys_crypto_plugin();
        case Impl::baseline: break;
    }
    return nullptr;
}

std::vector<Impl> timed_impls() {
    if (esys_crypto_plugin() != nullptr) {
        return {Impl::plugin, Impl::plugin_esys, Impl::baseline};
    }
    return {Impl::plugin, Impl::baseline};
}

// Built once and never changed, so pointers and references into it stay valid until the program
// ends. Each row holds a name, a repeat count, the plug-in call and the baseline call. The probe
// has 20 repeats, so with three implementations one counted round writes 60 rows for it.
const std::vector<Operation>& operations() {
    static const std::vector<Operation> table = {
        {"seal", 1, PLUGIN_CALL(seal, in.secret.data(), in.secret.size()),
         [](const Fixtures& in) { return baseline_seal(in.secret); }},
        {"unseal", 1, PLUGIN_CALL(unseal, in.sealed_blob.data(), in.sealed_blob.size()),
         [](const Fixtures& in) { return baseline_unseal(in.sealed_blob); }},
        {"signer_create", 1, PLUGIN_CALL(signer_create), [](const Fixtures&) { return baseline_signer_create(); }},
        {"signer_public", 1, PLUGIN_CALL(signer_public, in.signer_blob.data(), in.signer_blob.size()),
         [](const Fixtures& in) { return baseline_signer_public(in.signer_blob); }},
        {"signer_sign", 1,
         PLUGIN_CALL(signer_sign, in.signer_blob.data(), in.signer_blob.size(), in.message.data(), in.message.size()),
         [](const Fixtures& in) { return baseline_signer_sign(in.signer_blob, in.message); }},
        {"ak_create", 1, PLUGIN_CALL(ak_create), [](const Fixtures&) { return baseline_ak_create(); }},
        {"quote", 1, PLUGIN_CALL(quote, in.ak_blob.data(), in.ak_blob.size(), in.nonce.data(), in.nonce.size()),
         [](const Fixtures& in) { return baseline_quote(in.ak_blob, in.nonce); }},
        {"ek_certificate", 1, PLUGIN_CALL(ek_certificate), [](const Fixtures&) { return baseline_ek_certificate(); }},
        {"available", 20, [](const PluginApi& api, const Fixtures&) { return probe_answer(api.available()); },
         [](const Fixtures&) { return probe_answer(baseline_available()); }},
    };
    return table;
}

// Names are matched exactly. An unknown one gives null, which main uses to reject a bad OP
// argument.
const Operation* find_operation(const std::string& name) {
    for (const Operation& op : operations()) {
        if (name == op.name) {
            return &op;
        }
    }
    return nullptr;
}

// Returns a buffer to the allocator it came from: the C heap for the baseline, the plug-in's own
// free function for the others. A probe result has no buffer, and its len is not a size.
void release(Impl impl, Output out) {
    if (out.ptr == nullptr) {
        return;
    }
    if (impl == Impl::baseline) {
        std::free(out.ptr);
    } else {
        plugin_api(impl)->free(out.ptr, out.len);
    }
}

// Copies the result and releases it, so out must not be used afterwards. A null buffer gives an
// empty vector, whatever len says.
std::vector<std::uint8_t> bytes_of(Impl impl, Output out) {
    std::vector<std::uint8_t> bytes;
    if (out.ptr != nullptr) {
        bytes.assign(out.ptr, out.ptr + out.len);
    }
    release(impl, out);
    return bytes;
}

}  // namespace bench
