// SPDX-License-Identifier: Apache-2.0
// Linked only into the build tree's tavek-tpm: the paths of that very
// executable and of the diagnostic plug-in built beside it.
#include <filesystem>
#include <system_error>

#include "build_tree.hpp"

#if !defined(TAVEK_BUILD_TREE_EXE) || !defined(TAVEK_BUILD_TREE_PLUGIN)
#error "TAVEK_BUILD_TREE_EXE and TAVEK_BUILD_TREE_PLUGIN must be defined by the build"
#endif

namespace tavek::host {

std::optional<std::string> build_tree_plugin() {
    std::error_code ec;
    const auto running = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return trusted_build_tree_plugin(running.string(), TAVEK_BUILD_TREE_EXE, TAVEK_BUILD_TREE_PLUGIN);
}

}  // namespace tavek::host
