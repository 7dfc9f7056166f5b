// SPDX-License-Identifier: Apache-2.0
#include "control/control_text.hpp"
#include "forge.hpp"
#include "path/stage_module.hpp"

#include <tss2/tss2_tpm2_types.h>

#include <string>
#include <vector>

namespace tavek::swtpm {
namespace {

// An armed forged answer, and what fired.
struct ForgeOrder {
    std::optional<std::uint16_t> private_size;  // for the next successful TPM2_Create answer
    std::string forged;                         // "forged private-size=N seq=S" lines
};

// It acts only on the TPM's own answer, so a stage before it that damaged
// the answer decides.
class Forge final : public Stage {
public:
    explicit Forge(ForgeOrder& order) : order_(order) {}

    void on_answer(Exchange& x) override {
        const std::vector<std::uint8_t>* tpm = x.tpm_answer();
        if (!tpm || !order_.private_size || x.command_code != TPM2_CC_Create) {
            return;
        }
        if (auto forged = forge_private_size(x.command, *tpm, *order_.private_size)) {
            x.replace(std::move(*forged));
            order_.forged +=
                "forged private-size=" + std::to_string(*order_.private_size) + " seq=" + std::to_string(x.seq) + "\n";
            order_.private_size.reset();
        }
    }

private:
    ForgeOrder& order_;
};

class ForgeFile final : public ControlFile {
public:
    explicit ForgeFile(ForgeOrder& order) : ControlFile("forge", 0666, Access::with_the_nodes), order_(order) {}

    std::expected<std::string, int> text() override {
        return (order_.private_size ? "armed private-size=" + std::to_string(*order_.private_size) + "\n" : "") +
               order_.forged;
    }
    std::optional<Refusal> apply(std::string_view text) override {
        for (std::string_view line : split_lines(text)) {
            auto words = split_words(line);
            if (words.empty()) {
                continue;
            }
            if (words.size() == 2 && words[0] == "private-size") {
                auto size = parse_number(words[1], "private-size", 0, 0xffff);
                if (!size) {
                    return Refusal{EINVAL, size.error()};
                }
                order_.private_size = static_cast<std::uint16_t>(*size);
            } else if (words.size() == 1 && words[0] == "clear") {
                order_.private_size.reset();
            } else {
                return Refusal{EINVAL, "expected 'private-size N' or 'clear'"};
            }
        }
        return std::nullopt;
    }

private:
    ForgeOrder& order_;
};

class ForgeModule final : public StageModule {
public:
    void add_files(ControlRegistry& files, const HarnessParts& /*parts*/) override {
        files.add(std::make_unique<ForgeFile>(order_));
    }
    std::unique_ptr<Stage> make_stage(const HarnessParts& /*parts*/,
                                      std::vector<std::unique_ptr<Stage>>& /*after*/) override {
        return std::make_unique<Forge>(order_);
    }

private:
    ForgeOrder order_;
};

}  // namespace

std::unique_ptr<StageModule> forge_module() { return std::make_unique<ForgeModule>(); }

}  // namespace tavek::swtpm
