// SPDX-License-Identifier: Apache-2.0
#pragma once
// The nine timed operations, each as a plug-in call and as its baseline,
// over inputs made once before any timing starts.
#include <cstdint>
#include <string>
#include <vector>

#include "baseline.hpp"
#include "tavek_tpm_plugin.h"

namespace bench {

struct Fixtures {
    std::vector<std::uint8_t> secret;   // 32 bytes
    std::vector<std::uint8_t> nonce;    // 32 bytes
    std::vector<std::uint8_t> message;  // 1 KiB
    std::vector<std::uint8_t> sealed_blob, signer_blob, ak_blob;
};

// plugin: the plug-in as built; plugin_esys: the same plug-in built with
// ESAPI's own session crypto, where the plug-in has crypto callbacks
// (tpm2-tss 4.0 and later; loaded with dlopen, see plugin_api()).
enum class Impl { plugin, plugin_esys, baseline };
const char* impl_name(Impl impl);

// The plug-in's exported functions, from one of its builds.
struct PluginApi {
    decltype(&tavek_tpm_seal) seal;
    decltype(&tavek_tpm_unseal) unseal;
    decltype(&tavek_tpm_signer_create) signer_create;
    decltype(&tavek_tpm_signer_public) signer_public;
    decltype(&tavek_tpm_signer_sign) signer_sign;
    decltype(&tavek_tpm_ak_create) ak_create;
    decltype(&tavek_tpm_quote) quote;
    decltype(&tavek_tpm_ek_certificate) ek_certificate;
    decltype(&tavek_tpm_available) available;
    decltype(&tavek_tpm_free) free;
};
// Null for plugin_esys in a build without crypto callbacks.
const PluginApi* plugin_api(Impl impl);
// The implementations this build times: plugin, plugin_esys if there is
// one, baseline.
std::vector<Impl> timed_impls();

struct Operation {
    const char* name;
    int repeats;  // calls per timing round; more for a call too short for few samples
    Output (*plugin)(const PluginApi&, const Fixtures&);
    Output (*baseline)(const Fixtures&);
    Output run(Impl impl, const Fixtures& in) const {
        return impl == Impl::baseline ? baseline(in) : plugin(*plugin_api(impl), in);
    }
};

// seal, unseal, signer_create, signer_public, signer_sign, ak_create,
// quote, ek_certificate, available: the order of the report.
const std::vector<Operation>& operations();
const Operation* find_operation(const std::string& name);

// Gives a result back the way its maker asks: tavek_tpm_free of the
// plug-in that made it, free for the baseline's.
void release(Impl impl, Output out);
std::vector<std::uint8_t> bytes_of(Impl impl, Output out);  // copies and releases

}  // namespace bench
