// SPDX-License-Identifier: Apache-2.0
#include "latency.hpp"

#include "control/control_text.hpp"
#include "path/stage_module.hpp"

#include <ctime>

namespace tavek::swtpm {

bool LatencyProfile::parse(std::string_view text, std::string& error) {
    *this = {};
    if (text.empty()) {
        return true;
    }
    if (text == "discrete") {
        text = discrete_latency;
    }
    for (std::string_view entry : split_on(text, ',')) {
        const size_t eq = entry.find('=');
        auto ms = parse_number(eq == std::string_view::npos ? entry : entry.substr(eq + 1), "latency: milliseconds", 0,
                               60'000);
        if (!ms) {
            error = ms.error() + " in '" + std::string(entry) + "'";
            return false;
        }
        if (eq == std::string_view::npos) {
            default_ms_ = static_cast<std::uint32_t>(*ms);
            continue;
        }
        auto code = parse_command_code(entry.substr(0, eq));
        if (!code) {
            error = "latency: unknown command '" + std::string(entry.substr(0, eq)) + "'";
            return false;
        }
        by_command_.emplace_back(*code, static_cast<std::uint32_t>(*ms));
    }
    return true;
}

std::uint32_t LatencyProfile::delay_ms(std::uint32_t command_code) const {
    for (const auto& [code, ms] : by_command_) {
        if (code == command_code) {
            return ms;
        }
    }
    return default_ms_;
}

namespace {

// The command takes this long in all (swtpm's own time included), and so
// does every other command sent for it: each time it was sent again, and
// the handle space's swaps. The loop is single-threaded, so the other nodes
// wait too, as they would for one TPM.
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

class LatencyModule final : public StageModule {
public:
    std::string_view option() const override { return "--latency"; }
    bool take_option(std::string_view value, std::string& error) override { return latency_.parse(value, error); }
    std::unique_ptr<Stage> make_stage(const HarnessParts& /*parts*/,
                                      std::vector<std::unique_ptr<Stage>>& /*after*/) override {
        return latency_.active() ? std::make_unique<Latency>(latency_) : nullptr;
    }

private:
    LatencyProfile latency_;
};

}  // namespace

std::unique_ptr<StageModule> latency_module() { return std::make_unique<LatencyModule>(); }

}  // namespace tavek::swtpm
