// SPDX-License-Identifier: Apache-2.0
#include "plugin_search.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "build_tree.hpp"

// Set by the build: the plug-in directory relative to the install prefix,
// this program's directory relative to the prefix, and the install prefix.
#ifndef TAVEK_PLUGIN_DIR
#error "TAVEK_PLUGIN_DIR must be defined by the build"
#endif

namespace tavek::host {
namespace {

std::optional<std::filesystem::path> own_directory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return exe.parent_path();
}

}  // namespace

std::vector<std::string> plugin_candidates() {
    std::vector<std::string> paths;
    if (auto built = build_tree_plugin()) {
        paths.push_back(std::move(*built));
        return paths;
    }
    const auto dir = own_directory();
    if (dir) {
        // <prefix>/bin/tavek-tpm -> <prefix>/<plugin dir>/libtavek_tpm_plugin.so
        const auto prefix = (*dir / TAVEK_BIN_TO_PREFIX).lexically_normal();
        paths.push_back((prefix / TAVEK_PLUGIN_DIR / diagnostic_plugin_file_name).lexically_normal().string());
    }
    paths.push_back((std::filesystem::path(TAVEK_INSTALL_PREFIX) / TAVEK_PLUGIN_DIR / diagnostic_plugin_file_name)
                        .lexically_normal()
                        .string());
    if (paths.size() == 2 && paths[0] == paths[1]) {
        paths.pop_back();
    }
    return paths;
}

}  // namespace tavek::host
