// SPDX-License-Identifier: Apache-2.0
// The damaging stages: a mutated answer, a forged one. Each acts only on the
// TPM's own answer, so the first stage that replaces it decides.
#include "forge.hpp"
#include "stages.hpp"

#include <tss2/tss2_tpm2_types.h>

#include <string>
#include <vector>

namespace tavek::swtpm {
namespace {

class Mutations final : public Stage {
public:
    explicit Mutations(MutationTable& mutations) : mutations_(mutations) {}

    void on_answer(Exchange& x) override {
        const std::vector<std::uint8_t>* tpm = x.tpm_answer();
        if (!tpm) {
            return;
        }
        if (auto m = mutations_.on_response(x.command_code, *tpm)) {
            x.replace(std::move(m->bytes));
            x.note(mutation_note, "mutation=" + std::string(mutation_name(m->applied)), true);
        }
    }

private:
    MutationTable& mutations_;
};

class Spread final : public Stage {
public:
    explicit Spread(SpreadTable& spread) : spread_(spread) {}

    void on_answer(Exchange& x) override {
        const std::vector<std::uint8_t>* tpm = x.tpm_answer();
        if (!tpm) {
            return;
        }
        if (auto m = spread_.on_response(x.command_code, *tpm)) {
            x.replace(std::move(m->bytes));
            x.note(spread_note, "mutation=" + std::string(mutation_name(m->applied)), true);
        }
    }

private:
    SpreadTable& spread_;
};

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

}  // namespace

std::unique_ptr<Stage> mutation_stage(MutationTable& mutations) { return std::make_unique<Mutations>(mutations); }
std::unique_ptr<Stage> spread_stage(SpreadTable& spread) { return std::make_unique<Spread>(spread); }
std::unique_ptr<Stage> forge_stage(ForgeOrder& order) { return std::make_unique<Forge>(order); }

}  // namespace tavek::swtpm
