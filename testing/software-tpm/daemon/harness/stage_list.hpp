// SPDX-License-Identifier: Apache-2.0
// The one list of the logged nodes' stages, and the path it builds.
#pragma once

#include "path/stage_module.hpp"

#include <memory>
#include <vector>

namespace tavek::swtpm {

// The stages of the logged nodes, in the order a command passes them.
StageList logged_stages();

// The path those stages make, each made once.
std::vector<std::unique_ptr<Stage>> build_path(StageList& list, const HarnessParts& parts);

}  // namespace tavek::swtpm
