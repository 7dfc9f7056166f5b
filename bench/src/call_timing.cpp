// SPDX-License-Identifier: Apache-2.0
#include <valgrind/callgrind.h>

#include "clock.hpp"
#include "programs.hpp"

namespace bench {

void time_calls(const Fixtures& fixtures, int iterations, int warmup, std::FILE* csv) {
    std::fprintf(csv, "op,impl,iteration,start_ns,end_ns,cpu_ns\n");
    const std::vector<Impl> impls = timed_impls();
    for (int round = -warmup; round < iterations; ++round) {
        for (const Operation& op : operations()) {
            // Rotate the order so that no side always runs on the TPM state
            // (and caches) another one left behind.
            std::vector<Impl> order;
            order.reserve(impls.size());
            for (std::size_t i = 0; i < impls.size(); ++i) {
                order.push_back(impls[(i + static_cast<std::size_t>(round + warmup)) % impls.size()]);
            }
            for (int repeat = 0; repeat < op.repeats; ++repeat) {
                for (Impl impl : order) {
                    const std::uint64_t cpu_start = thread_cpu_ns();
                    const std::uint64_t start = now_ns();
                    Output out = op.run(impl, fixtures);
                    const std::uint64_t end = now_ns();
                    const std::uint64_t cpu = thread_cpu_ns() - cpu_start;
                    release(impl, out);
                    if (round >= 0) {
                        std::fprintf(csv, "%s,%s,%d,%llu,%llu,%llu\n", op.name, impl_name(impl), round,
                                     static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
                                     static_cast<unsigned long long>(cpu));
                    }
                }
            }
        }
    }
    std::fflush(csv);
}

void callgrind_calls(const Fixtures& fixtures, const Operation& op, Impl impl, int calls) {
    // One call first that is not counted: the first call in a process pays
    // one-time set-ups (OpenSSL's, the plug-in's library context).
    release(impl, op.run(impl, fixtures));
    for (int i = 0; i < calls; ++i) {
        CALLGRIND_TOGGLE_COLLECT;
        Output out = op.run(impl, fixtures);
        CALLGRIND_TOGGLE_COLLECT;
        release(impl, out);
    }
}

}  // namespace bench
