// SPDX-License-Identifier: Apache-2.0
// Linked into the tavek-tpm that is installed: it looks only where it was
// installed, and carries no path of the tree it was built in.
#include "build_tree.hpp"

namespace tavek::host {

std::optional<std::string> build_tree_plugin() { return std::nullopt; }

}  // namespace tavek::host
