// SPDX-License-Identifier: Apache-2.0
#pragma once
// The plug-in a tavek-tpm uses when it runs from the build tree it was
// built in. Only the build tree's own executable has the lookup compiled
// in (build_tree_here.cpp); the one that is installed, by cmake --install
// or in a package, has build_tree_none.cpp and names no build directory.
#include <optional>
#include <string>

namespace tavek::host {

// The build tree's diagnostic plug-in, or nullopt: always nullopt in an
// installed tavek-tpm.
std::optional<std::string> build_tree_plugin();

// The rule behind it: `plugin` when the running executable is exactly
// `built_exe` (the path the kernel reports, which no symbolic link can
// stand in for) and the plug-in and its directory are this user's and
// writable by no one else; otherwise nullopt.
std::optional<std::string> trusted_build_tree_plugin(const std::string& running_exe, const std::string& built_exe,
                                                     const std::string& plugin);

}  // namespace tavek::host
