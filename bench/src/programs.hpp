// SPDX-License-Identifier: Apache-2.0
#pragma once
// The benchmark programs that tavek-bench runs, one per sub-command.
#include <cstdint>
#include <cstdio>
#include <string>

#include "operations.hpp"

namespace bench {

// Every operation `iterations` times as plug-in call (twice where there is
// a plug-in with ESAPI's own crypto, see timed_impls()) and as baseline
// call, rotating which goes first; one CSV line per call:
// op,impl,iteration,start_ns,end_ns,cpu_ns (the thread's CPU time in the
// call). `warmup` rounds first, not written.
void time_calls(const Fixtures& fixtures, int iterations, int warmup, std::FILE* csv);

// Calls of one operation under callgrind, with collection switched on only
// inside each call, after one call that is not counted.
void callgrind_calls(const Fixtures& fixtures, const Operation& op, Impl impl, int calls);

// Round trips of TPM2_GetRandom through the device TCTI alone, then opens
// and closes of the device file, each as a CSV line:
// bridge|open_close,index,start_ns,end_ns.
void time_bridge(int round_trips, std::FILE* csv);

// tavek_tpm_signer_sign and OpenSSL's EVP SHA-256 over the same messages of
// growing size, with the process's peak memory during the sign call.
void sign_scaling(const Fixtures& fixtures, std::uint64_t max_size, std::FILE* csv);

}  // namespace bench
