// SPDX-License-Identifier: Apache-2.0
#include "warnings.hpp"

#include "control/control_text.hpp"
#include "path/stage_module.hpp"
#include "stages/faults/faults.hpp"
#include "wire.hpp"

#include <tss2/tss2_tpm2_types.h>

#include <array>

namespace tavek::swtpm {
namespace {

struct NamedCode {
    const char* name;
    std::uint32_t code;
};
constexpr std::array named_codes = {
    NamedCode{"retry", TPM2_RC_RETRY},
    NamedCode{"yielded", TPM2_RC_YIELDED},
    NamedCode{"testing", TPM2_RC_TESTING},
    NamedCode{"nv_rate", TPM2_RC_NV_RATE},
    NamedCode{"lockout", TPM2_RC_LOCKOUT},
    NamedCode{"failure", TPM2_RC_FAILURE},
    NamedCode{"nv_unavailable", TPM2_RC_NV_UNAVAILABLE},
};

}  // namespace

std::optional<std::uint32_t> parse_response_code(std::string_view word) {
    for (const NamedCode& c : named_codes) {
        if (word == c.name) {
            return c.code;
        }
    }
    auto n = parse_number(word);
    if (!n || *n > 0xffffffffu) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*n);
}

bool WarningTable::apply(std::string_view text, std::string& error) {
    if (text == "clear") {
        armed_.clear();
        return true;
    }
    std::vector<Warning> added;
    for (std::string_view entry : split_on(text, ',')) {
        auto parts = split_on(entry, ':');
        if (parts.size() != 3) {
            error = "warnings: expected 'Name:CODE:COUNT', not '" + std::string(entry) + "'";
            return false;
        }
        Warning w{};
        if (parts[0] != "*") {
            w.command_code = parse_command_code(parts[0]);
            if (!w.command_code) {
                error = "warnings: unknown command '" + std::string(parts[0]) + "'";
                return false;
            }
        }
        auto rc = parse_response_code(parts[1]);
        if (!rc || *rc == 0) {
            error = "warnings: bad code in '" + std::string(entry) + "' (a name, or a number 1 to 0xffffffff)";
            return false;
        }
        auto count = parse_number(parts[2], "warnings: COUNT", 0, UINT64_MAX);
        if (!count) {
            error = count.error() + " in '" + std::string(entry) + "'";
            return false;
        }
        w.response_code = *rc;
        w.count = *count;
        added.push_back(w);
    }
    armed_.insert(armed_.end(), added.begin(), added.end());
    return true;
}

std::optional<std::uint32_t> WarningTable::on_command(std::uint32_t command_code) {
    for (Warning& w : armed_) {
        if (w.command_code && *w.command_code != command_code) {
            continue;
        }
        if (w.count != 0 && w.answered >= w.count) {
            continue;
        }
        ++w.answered;
        return w.response_code;
    }
    return std::nullopt;
}

std::string WarningTable::text() const {
    std::string out;
    for (const Warning& w : armed_) {
        out += "warning cc=" + (w.command_code ? hex32(*w.command_code) : std::string("*")) +
               " rc=" + hex32(w.response_code) + " count=" + std::to_string(w.count) +
               " answered=" + std::to_string(w.answered) + "\n";
    }
    return out;
}

namespace {

// A command a fault fires on is left to the fault.
class Warnings final : public Stage {
public:
    explicit Warnings(WarningTable& warnings) : warnings_(warnings) {}

    void on_command(Exchange& x) override {
        if (x.noted(fault_note)) {
            return;
        }
        if (auto warned = warnings_.on_command(x.command_code)) {
            x.note("warnings", "profile=warn");
            x.answer(error_response(*warned));
        }
    }

private:
    WarningTable& warnings_;
};

// One list per line, as for --warn, or "clear".
class WarningsFile final : public ControlFile {
public:
    explicit WarningsFile(WarningTable& warnings)
        : ControlFile("warnings", 0666, Access::with_the_nodes), warnings_(warnings) {}

    std::expected<std::string, int> text() override { return warnings_.text(); }
    std::optional<Refusal> apply(std::string_view text) override {
        for (std::string_view line : split_lines(text)) {
            auto words = split_words(line);
            if (words.empty()) {
                continue;
            }
            std::string error;
            if (words.size() != 1) {
                return Refusal{EINVAL, "one setting per line"};
            }
            if (!warnings_.apply(words[0], error)) {
                return Refusal{EINVAL, std::move(error)};
            }
        }
        return std::nullopt;
    }

private:
    WarningTable& warnings_;
};

class WarningModule final : public StageModule {
public:
    std::string_view option() const override { return "--warn"; }
    bool take_option(std::string_view value, std::string& error) override {
        return value.empty() || warnings_.apply(value, error);
    }
    void add_files(ControlRegistry& files, const HarnessParts& /*parts*/) override {
        files.add(std::make_unique<WarningsFile>(warnings_));
    }
    std::unique_ptr<Stage> make_stage(const HarnessParts& /*parts*/,
                                      std::vector<std::unique_ptr<Stage>>& /*after*/) override {
        return std::make_unique<Warnings>(warnings_);
    }

private:
    WarningTable warnings_;
};

}  // namespace

std::unique_ptr<StageModule> warning_module() { return std::make_unique<WarningModule>(); }

}  // namespace tavek::swtpm
