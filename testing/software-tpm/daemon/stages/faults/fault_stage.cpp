// SPDX-License-Identifier: Apache-2.0
#include "faults.hpp"

#include "path/stage_module.hpp"

#include <optional>

namespace tavek::swtpm {
namespace {

// An armed fault fires on the NTH matching command: `instead` answers in the
// TPM's place; `after` lets the TPM run it and replaces its answer.
class Faults final : public Stage {
public:
    explicit Faults(FaultTable& faults) : faults_(faults) {}

    void on_command(Exchange& x) override {
        after_.reset();
        const std::optional<Fault> fault = faults_.on_command(x.command_code, x.seq);
        if (!fault) {
            return;
        }
        if (fault->mode == FaultMode::instead) {
            x.note(fault_note, "fault=instead");
            x.answer(error_response(fault->response_code));
        } else {
            x.note(fault_note, "fault=after", true);
            after_ = fault->response_code;
        }
    }

    void on_answer(Exchange& x) override {
        if (after_ && x.tpm_answer()) {
            x.replace(error_response(*after_));
        }
    }

private:
    FaultTable& faults_;
    // The code an "after" fault that fired on the command in the path puts
    // in place of the TPM's answer (the loop takes one command at a time).
    std::optional<std::uint32_t> after_;
};

class FaultModule final : public StageModule {
public:
    void add_files(ControlRegistry& files, const HarnessParts& /*parts*/) override {
        files.add(std::make_unique<TableFile<FaultTable>>("faults", faults_));
    }
    std::unique_ptr<Stage> make_stage(const HarnessParts& /*parts*/,
                                      std::vector<std::unique_ptr<Stage>>& /*after*/) override {
        return fault_stage(faults_);
    }

private:
    FaultTable faults_;
};

}  // namespace

std::unique_ptr<Stage> fault_stage(FaultTable& faults) { return std::make_unique<Faults>(faults); }
std::unique_ptr<StageModule> fault_module() { return std::make_unique<FaultModule>(); }

}  // namespace tavek::swtpm
