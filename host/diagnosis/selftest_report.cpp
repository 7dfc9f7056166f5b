// SPDX-License-Identifier: Apache-2.0
// How the selftest's results are shown: the table, row by row as the steps
// finish, and the JSON for bug reports.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/json.hpp"
#include "selftest.hpp"

namespace tavek::host {

// Renders selftest results as a text table or as JSON, and decides the verdict that both print.
// The table is the header, one row per step and the footer; header and row need no finished
// report, while the footer needs all steps for its hints and verdict. A report passes only when it
// has at least one step and each step passed, so an empty report or a single skipped step counts
// as failed. The functions share no state and return their text instead of printing it.
bool SelftestReport::passed() const {
    return !steps.empty() && std::all_of(steps.begin(), steps.end(), [](const StepResult& step) {
        return step.outcome == StepResult::Outcome::passed;
    });
}

std::string outcome_name(StepResult::Outcome outcome) {
    switch (outcome) {
        case StepResult::Outcome::passed: return "pass";
        case StepResult::Outcome::failed: return "FAIL";
        case StepResult::Outcome::skipped: return "skip";
    }
    // Reached only by a value outside the three enumerators; without it such a value would run off
    // the end of the function, which is undefined behaviour.
    return "?";
}

std::string selftest_header() {
    char line[128];
    // The widths 12, 6 and 7 must stay equal to those in selftest_row: with the spaces between
    // them, the reason starts after 29 characters in both.
    std::snprintf(line, sizeof line, "%-12s %-6s %7s  %s\n", "step", "result", "ms", "reason");
    return line;
}

std::string selftest_row(const StepResult& step) {
    char line[128];
    std::snprintf(line, sizeof line, "%-12s %-6s %7lld  ", step.step.c_str(), outcome_name(step.outcome).c_str(),
                  step.ms);
    // The reason is appended outside the fixed buffer, so its length is not cut to the 127
    // characters that snprintf can store.
    return line + step.reason + "\n";
}

std::string selftest_footer(const SelftestReport& report) {
    // One cause often fails every step after it; its hint is shown once,
    // under the first step that met it.
    std::string text;
    std::vector<std::string> shown;
    for (const auto& step : report.steps) {
        // Hints are compared as whole strings: steps with hints A, A and B give two lines, but a
        // hint that differs in one character is shown again.
        if (step.hint.empty() || std::find(shown.begin(), shown.end(), step.hint) != shown.end()) {
            continue;
        }
        shown.push_back(step.hint);
        text += "hint (" + step.step + "): " + step.hint + "\n";
    }
    text += report.passed() ? "selftest: all steps passed\n" : "selftest: FAILED\n";
    return text;
}

std::string selftest_table(const SelftestReport& report) {
    std::string text = selftest_header();
    for (const auto& step : report.steps) {
        text += selftest_row(step);
    }
    return text + selftest_footer(report);
}

std::string selftest_json(const SelftestReport& report) {
    std::string text = "{\n  \"tavek_tpm_version\": " + json_string(TAVEK_VERSION) +
                       ",\n  \"plugin\": " + json_string(report.plugin_path) +
                       ",\n  \"interface_version\": " + std::to_string(report.interface_version) +
                       ",\n  \"passed\": " + (report.passed() ? "true" : "false") + ",\n  \"steps\": [";
    for (std::size_t i = 0; i < report.steps.size(); ++i) {
        const auto& step = report.steps[i];
        // The comma leads each entry but the first, so no trailing comma can make the JSON
        // invalid; an empty step list still closes as a valid empty array.
        text += std::string(i == 0 ? "" : ",") + "\n    {\"step\": " + json_string(step.step) +
                ", \"result\": " + json_string(outcome_name(step.outcome)) + ", \"ms\": " + std::to_string(step.ms) +
                ", \"reason\": " + json_string(step.reason) + ", \"hint\": " + json_string(step.hint) + "}";
    }
    return text + "\n  ]\n}\n";
}

}  // namespace tavek::host
