// SPDX-License-Identifier: Apache-2.0
// The kernel's own part of the path: the resource manager's handle spaces
// (tpmrm0) and the driver's retry of a command the TPM asked to have sent
// again (both nodes).
#include "control_text.hpp"
#include "stages.hpp"
#include "tpm_commands.hpp"

#include <tss2/tss2_tpm2_types.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

namespace tavek::swtpm {
namespace {

std::string swap_list(const std::vector<Swap>& swaps) {
    if (swaps.empty()) {
        return "-";
    }
    std::string out;
    for (const Swap& s : swaps) {
        out += (out.empty() ? "" : ",") + command_name(s.command_code) + ":" + hex32(s.handle);
    }
    return out;
}

class SpaceStage final : public Stage {
public:
    explicit SpaceStage(ResourceManager& manager) : manager_(manager) {}

    void on_command(Exchange& x) override {
        if (under_way_) {
            // The last command failed below this stage (swtpm did not
            // answer): its loaded contexts go, as the kernel flushes them.
            manager_.abandon();
            under_way_.reset();
        }
        HandleSpace* space = x.file ? x.file->space.get() : nullptr;
        if (!space) {
            return;
        }
        const std::optional<CommandShape> shape = manager_.shape(x.command_code);
        if (!shape) {
            // A command the TPM does not have is answered by the manager
            // itself, in its own layer.
            x.note(space_note, space_field(*space, x));
            x.answer(error_response(resource_manager_layer | TPM2_RC_COMMAND_CODE));
            return;
        }
        ResourceManager::Prepared prepared = manager_.prepare(*space, x.to_tpm(), *shape, x.swaps);
        if (prepared.refusal != 0) {
            x.refusal = prepared.refusal;
            return;
        }
        x.rewrite(std::move(prepared.command));
        under_way_ = UnderWay{space, *shape};
    }

    void on_answer(Exchange& x) override {
        if (!under_way_) {
            return;
        }
        const UnderWay u = *under_way_;
        under_way_.reset();
        const int refusal = manager_.commit(*u.space, x.command_code, u.shape, x.tpm_answer(), x.swaps);
        if (refusal != 0) {
            x.refusal = refusal;
            return;
        }
        x.note(space_note, space_field(*u.space, x));
    }

private:
    static std::string space_field(const HandleSpace& space, const Exchange& x) {
        return "space=" + std::to_string(space.id) + " swaps=" + swap_list(x.swaps);
    }

    struct UnderWay {
        HandleSpace* space;
        CommandShape shape;
    };
    ResourceManager& manager_;
    std::optional<UnderWay> under_way_;
};

// As the kernel's driver: a command answered with TPM_RC_RETRY (or
// TPM_RC_TESTING, but not a self test's) is sent again after 20 ms, then
// after twice as long each time, until a wait would pass 2 s; then the
// client gets the answer.
class Retry final : public Stage {
public:
    explicit Retry(std::vector<std::unique_ptr<Stage>> below) : below_(std::move(below)) {}

    void on_command(Exchange& x) override {
        const Exchange::Mark mark = x.mark();
        for (unsigned wait_ms = first_wait_ms;; wait_ms *= 2) {
            CommandPath::pass(below_, x);
            const std::vector<std::uint8_t>* answer = x.response();
            if (x.refusal != 0 || !answer) {
                return;
            }
            const auto header = parse_header(*answer);
            const std::uint32_t rc = header ? header->code : 0;
            const bool again = rc == TPM2_RC_RETRY || (rc == TPM2_RC_TESTING && x.command_code != TPM2_CC_SelfTest);
            if (!again || wait_ms > last_wait_ms) {
                break;
            }
            timespec pause{static_cast<time_t>(wait_ms / 1000), static_cast<long>(wait_ms % 1000) * 1'000'000L};
            nanosleep(&pause, nullptr);
            x.rewind(mark);
            ++x.retries;
        }
        if (x.retries != 0) {
            x.note(retry_note, "retries=" + std::to_string(x.retries));
        }
    }

private:
    static constexpr unsigned first_wait_ms = 20;
    static constexpr unsigned last_wait_ms = 2000;
    std::vector<std::unique_ptr<Stage>> below_;
};

}  // namespace

std::unique_ptr<Stage> space_stage(ResourceManager& manager) { return std::make_unique<SpaceStage>(manager); }
std::unique_ptr<Stage> retry_stage(std::vector<std::unique_ptr<Stage>> below) {
    return std::make_unique<Retry>(std::move(below));
}

}  // namespace tavek::swtpm
