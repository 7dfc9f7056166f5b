// SPDX-License-Identifier: Apache-2.0
#pragma once
// The nine timed operations, each as a plug-in call and as its baseline,
// over inputs made once before any timing starts.
#include <cstdint>
#include <string>
#include <vector>

#include "baseline.hpp"

namespace bench {

struct Fixtures {
    std::vector<std::uint8_t> secret;   // 32 bytes
    std::vector<std::uint8_t> nonce;    // 32 bytes
    std::vector<std::uint8_t> message;  // 1 KiB
    std::vector<std::uint8_t> sealed_blob, signer_blob, ak_blob;
};

enum class Impl { plugin, baseline };
const char* impl_name(Impl impl);

struct Operation {
    const char* name;
    int repeats;  // calls per timing round; more for a call too short for few samples
    Output (*plugin)(const Fixtures&);
    Output (*baseline)(const Fixtures&);
    Output run(Impl impl, const Fixtures& in) const { return impl == Impl::plugin ? plugin(in) : baseline(in); }
};

// seal, unseal, signer_create, signer_public, signer_sign, ak_create,
// quote, ek_certificate, available: the order of the report.
const std::vector<Operation>& operations();
const Operation* find_operation(const std::string& name);

// Gives a result back the way its maker asks: tavek_tpm_free for the
// plug-in's, free for the baseline's.
void release(Impl impl, Output out);
std::vector<std::uint8_t> bytes_of(Impl impl, Output out);  // copies and releases

}  // namespace bench
