// SPDX-License-Identifier: Apache-2.0
// The TPM's own stage: the exchange with swtpm.
#include "path/stage_module.hpp"
#include "swtpm_link.hpp"
#include "tpm_commands.hpp"

#include <tss2/tss2_tpm2_types.h>

#include <cerrno>
#include <cstdio>

namespace tavek::swtpm {
namespace {

class TpmExchange final : public Stage {
public:
    explicit TpmExchange(SwtpmLink& tpm) : tpm_(tpm) {}

    void on_command(Exchange& x) override {
        auto answer = tpm_.transact(x.to_tpm());
        if (!answer) {
            std::fprintf(stderr, "tavek-swtpm-fuse: swtpm did not answer %s (seq=%llu): %s\n",
                         command_name(x.command_code).c_str(), static_cast<unsigned long long>(x.seq),
                         answer.error().text.c_str());
            x.refusal = answer.error().error;
            return;
        }
        x.tpm_answered(std::move(*answer));
    }

private:
    SwtpmLink& tpm_;
};

class TpmModule final : public StageModule {
public:
    std::unique_ptr<Stage> make_stage(const HarnessParts& parts,
                                      std::vector<std::unique_ptr<Stage>>& /*after*/) override {
        return tpm_stage(parts.tpm);
    }
};

}  // namespace

std::unique_ptr<Stage> tpm_stage(SwtpmLink& tpm) { return std::make_unique<TpmExchange>(tpm); }
std::unique_ptr<StageModule> tpm_module() { return std::make_unique<TpmModule>(); }

}  // namespace tavek::swtpm
