// SPDX-License-Identifier: Apache-2.0
#pragma once
// The results of `tavek-tpm selftest` and how they are shown: a table for
// people, JSON for bug reports.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavek::host {

struct StepResult {
    enum class Outcome { passed, failed, skipped };
    std::string step;
    Outcome outcome = Outcome::failed;
    long long ms = 0;
    std::string reason;  // why it failed or was skipped, else a short note
    std::string hint;    // at most one hint line, or ""
};

struct SelftestReport {
    std::string plugin_path;  // "" when no plug-in was loaded
    int interface_version = 0;
    std::vector<StepResult> steps;
    bool passed() const;
};

std::string outcome_name(StepResult::Outcome outcome);
// The table is its header, a row per step and the footer: each distinct
// hint once, then the verdict.
std::string selftest_header();
std::string selftest_row(const StepResult& step);
std::string selftest_footer(const SelftestReport& report);
std::string selftest_table(const SelftestReport& report);
std::string selftest_json(const SelftestReport& report);

// The quote step's check of a quote result over `nonce`: against the
// attestation key's point as the TPM reported it for the loaded blob, never
// the key the quote carries. nullopt when it passes, else the reason.
std::optional<std::string> selftest_quote_failure(std::span<const std::uint8_t> result,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> ak_point);

}  // namespace tavek::host
