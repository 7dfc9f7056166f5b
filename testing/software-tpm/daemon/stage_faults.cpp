// SPDX-License-Identifier: Apache-2.0
#include "stages.hpp"

namespace tavek::swtpm {
namespace {

// An armed fault fires on the NTH matching command: `instead` answers in the
// TPM's place; `after` lets the TPM run it and replaces its answer.
class Faults final : public Stage {
public:
    explicit Faults(FaultTable& faults) : faults_(faults) {}

    void on_command(Exchange& x) override {
        x.fault = faults_.on_command(x.command_code, x.seq);
        if (x.fault && x.fault->mode == FaultMode::instead) {
            x.answer(error_response(x.fault->response_code));
        }
    }

    void on_answer(Exchange& x) override {
        if (x.fault && x.fault->mode == FaultMode::after && x.from_tpm) {
            x.replace(error_response(x.fault->response_code));
        }
    }

private:
    FaultTable& faults_;
};

}  // namespace

std::unique_ptr<Stage> fault_stage(FaultTable& faults) { return std::make_unique<Faults>(faults); }

}  // namespace tavek::swtpm
