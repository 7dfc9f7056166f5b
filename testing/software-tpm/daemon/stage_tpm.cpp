// SPDX-License-Identifier: Apache-2.0
// The TPM's own stages: the exchange with swtpm, and the resource manager's
// record of the handles the open file was given.
#include "stages.hpp"
#include "tpm_commands.hpp"

#include <tss2/tss2_tpm2_types.h>

#include <algorithm>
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

// What the TPM really answered counts, not what a fault or a mutation made
// of it: the kernel's resource manager sees the TPM's own answer too.
class HandleTracking final : public Stage {
public:
    void on_answer(Exchange& x) override {
        if (!x.node.flushes_on_close || !x.tpm_answer()) {
            return;
        }
        const std::optional<ResponseView>& answer = x.tpm_view();
        if (!answer || answer->header.code != TPM2_RC_SUCCESS) {
            return;
        }
        std::vector<std::uint32_t>& held = x.node.held;
        if (x.command_code == TPM2_CC_FlushContext) {
            if (x.view->flush_handle) {
                std::erase(held, *x.view->flush_handle);
            }
            return;
        }
        const std::uint32_t type = answer->handle ? *answer->handle >> 24 : 0;
        if (type == TPM2_HT_TRANSIENT || type == TPM2_HT_HMAC_SESSION || type == TPM2_HT_POLICY_SESSION) {
            if (std::find(held.begin(), held.end(), *answer->handle) == held.end()) {
                held.push_back(*answer->handle);
            }
        }
    }
};

}  // namespace

std::unique_ptr<Stage> tpm_stage(SwtpmLink& tpm) { return std::make_unique<TpmExchange>(tpm); }
std::unique_ptr<Stage> handle_tracking_stage() { return std::make_unique<HandleTracking>(); }

}  // namespace tavek::swtpm
