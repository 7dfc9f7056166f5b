// SPDX-License-Identifier: Apache-2.0
// The resource manager's stage: the open file's handle space around its
// command (tpmrm0; a file without a space passes).
#include "control/control_text.hpp"
#include "handle_space.hpp"
#include "path/stage_module.hpp"
#include "tpm_commands.hpp"

#include <tss2/tss2_tpm2_types.h>

#include <cerrno>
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
            x.note("space", space_field(*space, x));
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
        x.note("space", space_field(*u.space, x));
    }

    // A closed file's sessions are flushed (the daemon's own commands,
    // outside the wire log), its objects forgotten.
    void on_close(OpenFile& file) override {
        if (file.space) {
            manager_.release(*file.space);
        }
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

class SpaceModule final : public StageModule {
public:
    std::unique_ptr<Stage> make_stage(const HarnessParts& parts,
                                      std::vector<std::unique_ptr<Stage>>& /*after*/) override {
        manager_ = std::make_unique<ResourceManager>(parts.tpm);
        return std::make_unique<SpaceStage>(*manager_);
    }

private:
    std::unique_ptr<ResourceManager> manager_;
};

}  // namespace

std::unique_ptr<StageModule> space_module() { return std::make_unique<SpaceModule>(); }

}  // namespace tavek::swtpm
