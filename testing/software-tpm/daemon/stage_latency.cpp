// SPDX-License-Identifier: Apache-2.0
#include "stages.hpp"

#include <ctime>

namespace tavek::swtpm {
namespace {

// A slow TPM: the command takes this long in all (swtpm's own time
// included), and so does every other command sent for it: each time it was
// sent again, and the handle space's swaps. The loop is single-threaded, so
// the other nodes wait too, as they would for one TPM.
class Latency final : public Stage {
public:
    explicit Latency(const LatencyProfile& latency) : latency_(latency) {}

    void on_answer(Exchange& x) override {
        std::uint64_t ms = std::uint64_t{latency_.delay_ms(x.command_code)} * (1 + x.retries);
        for (const Swap& s : x.swaps) {
            ms += latency_.delay_ms(s.command_code);
        }
        const std::uint64_t until = x.arrived + ms * 1'000'000u;
        for (std::uint64_t now = monotonic_ns(); now < until; now = monotonic_ns()) {
            const std::uint64_t left = until - now;
            timespec pause{static_cast<time_t>(left / 1'000'000'000u), static_cast<long>(left % 1'000'000'000u)};
            nanosleep(&pause, nullptr);
        }
    }

private:
    const LatencyProfile& latency_;
};

}  // namespace

std::unique_ptr<Stage> latency_stage(const LatencyProfile& latency) { return std::make_unique<Latency>(latency); }

}  // namespace tavek::swtpm
