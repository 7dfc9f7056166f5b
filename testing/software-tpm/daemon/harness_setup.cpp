// SPDX-License-Identifier: Apache-2.0
// The harness's nodes and the command path their commands take.
#include "harness_fs.hpp"

#include "harness_inodes.hpp"
#include "stages.hpp"

#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

namespace tavek::swtpm {

HarnessFs::HarnessFs(SwtpmLink& tpm, NodeOptions nodes, HarnessState& state) : tpm_(tpm), state_(state), manager_(tpm) {
    tpmrm0_.name = "tpmrm0";
    tpmrm0_.denied = nodes.deny_tpmrm0;
    tpmrm0_.spaces = true;
    tpm0_.name = "tpm0";
    // The kernel's raw device takes one open at a time and refuses the
    // next; its resource manager takes any number, each file in its own
    // handle space, their commands one after the other on the TPM.
    tpm0_.open_waits = nodes.tpm0_open_waits;
    direct_.name = "direct";
    direct_.logged = false;

    // Every file starts as the daemon's user's (root, or in an ordinary
    // user's run that user), with the mode of its entry.
    attributes_[root_ino] = {0755, getuid(), getgid()};
    for (const Entry& e : control_entries) {
        attributes_[e.ino] = {e.mode, getuid(), getgid()};
    }

    // The command path of the logged nodes, in the order a command passes
    // it (its answer comes back the other way; see command_path.hpp). The
    // direct node, for provisioning, the census and the actions, sees swtpm
    // as it is.
    std::vector<std::unique_ptr<Stage>> logged;
    logged.push_back(wire_log_stage());
    if (state_.profiles.latency.active()) {
        logged.push_back(latency_stage(state_.profiles.latency));
    }
    logged.push_back(forge_stage(state_.forge));
    logged.push_back(mutation_stage(state_.mutations));
    logged.push_back(spread_stage(state_.spread));
    logged.push_back(fault_stage(state_.faults));
    logged.push_back(space_stage(manager_));
    // Below the retry, what the driver sees as the TPM.
    std::vector<std::unique_ptr<Stage>> as_tpm;
    as_tpm.push_back(warning_stage(state_.profiles.warnings));
    if (state_.profiles.nv_buffer.active()) {
        as_tpm.push_back(nv_buffer_stage(state_.profiles.nv_buffer));
    }
    as_tpm.push_back(tpm_stage(tpm_));
    logged.push_back(retry_stage(std::move(as_tpm)));
    logged_path_ = CommandPath(std::move(logged));

    std::vector<std::unique_ptr<Stage>> direct;
    direct.push_back(tpm_stage(tpm_));
    direct_path_ = CommandPath(std::move(direct));
}

}  // namespace tavek::swtpm
