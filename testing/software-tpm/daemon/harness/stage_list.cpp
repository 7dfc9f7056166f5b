// SPDX-License-Identifier: Apache-2.0
// The command path of the logged nodes (tpmrm0 and tpm0), in the order a
// command passes it; its answer comes back the other way (command_path.hpp).
#include "stage_list.hpp"

#include "stages/faults/faults.hpp"
#include "stages/forge/forge.hpp"
#include "stages/latency/latency.hpp"
#include "stages/mutation/mutations.hpp"
#include "stages/nv_buffer/nv_buffer.hpp"
#include "stages/retry/retry.hpp"
#include "stages/space/handle_space.hpp"
#include "stages/spread/spread.hpp"
#include "stages/tpm/swtpm_link.hpp"
#include "stages/warnings/warnings.hpp"
#include "stages/wire_log/wire_log.hpp"

#include <utility>

namespace tavek::swtpm {

StageList logged_stages() {
    StageList list;
    // First, so that it sees the answer last, after the latency.
    list.push_back(wire_log_module());
    list.push_back(latency_module());
    list.push_back(forge_module());
    list.push_back(mutation_module());
    list.push_back(spread_module());
    list.push_back(fault_module());
    list.push_back(space_module());
    // The stages after it are what the driver sees as the TPM.
    list.push_back(retry_module());
    list.push_back(warning_module());
    list.push_back(nv_buffer_module());
    list.push_back(tpm_module());
    return list;
}

std::vector<std::unique_ptr<Stage>> build_path(StageList& list, const HarnessParts& parts) {
    // From the TPM up, so that a stage that runs those after it finds them made.
    std::vector<std::unique_ptr<Stage>> after;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (std::unique_ptr<Stage> stage = (*it)->make_stage(parts, after)) {
            after.insert(after.begin(), std::move(stage));
        }
    }
    return after;
}

}  // namespace tavek::swtpm
