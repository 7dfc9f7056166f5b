// SPDX-License-Identifier: Apache-2.0
// The control files: the stages' own, in the list's order, then those of
// the harness itself: `nodes` (each logged node's counts), `census` (the
// handles the TPM holds) and `actions` (da-reset, flush-all).
#pragma once

#include "control/control_file.hpp"
#include "path/stage_module.hpp"

namespace tavek::swtpm {

// Every control file of the daemon, as the directory lists them.
void add_control_files(ControlRegistry& files, StageList& stages, const HarnessParts& parts);

}  // namespace tavek::swtpm
