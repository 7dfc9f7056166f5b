// SPDX-License-Identifier: Apache-2.0
// The control files of the harness itself, beside those of the stages:
// `nodes` (each logged node's counts), `census` (the handles the TPM holds)
// and `actions` (da-reset, flush-all).
#pragma once

#include "control/control_file.hpp"
#include "path/stage_module.hpp"

namespace tavek::swtpm {

void add_harness_files(ControlRegistry& files, const HarnessParts& parts);

}  // namespace tavek::swtpm
