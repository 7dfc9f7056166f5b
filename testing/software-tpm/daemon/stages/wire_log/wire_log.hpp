// SPDX-License-Identifier: Apache-2.0
// The wire log: one line per command of a logged node, written when the
// command is answered (what the path stamped, the answer and the stages'
// notes), and the control files log-tpmrm0 and log-tpm0 that show it; a
// write, or truncation, clears one.
#pragma once

#include <memory>

namespace tavek::swtpm {

class StageModule;
std::unique_ptr<StageModule> wire_log_module();

}  // namespace tavek::swtpm
