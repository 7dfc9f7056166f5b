// SPDX-License-Identifier: Apache-2.0
// The driver's retry, on both logged nodes: a command the TPM asked to have
// sent again is sent again through the stages after it in the path, which
// are what the driver sees as the TPM.
#pragma once

#include <memory>

namespace tavek::swtpm {

class StageModule;
std::unique_ptr<StageModule> retry_module();

}  // namespace tavek::swtpm
