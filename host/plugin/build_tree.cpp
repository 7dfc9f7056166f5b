// SPDX-License-Identifier: Apache-2.0
#include "build_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tavek::host {
namespace {

// Owned by this user and writable by neither group nor others, and not a
// symbolic link itself (lstat shows the link, not its target).
bool only_ours(const std::string& path) {
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> trusted_build_tree_plugin(const std::string& running_exe, const std::string& built_exe,
                                                     const std::string& plugin) {
    if (running_exe.empty() || running_exe != built_exe) {
        return std::nullopt;
    }
    const std::string directory = std::filesystem::path(plugin).parent_path().string();
    if (directory.empty() || !only_ours(directory) || !only_ours(plugin)) {
        return std::nullopt;
    }
    return plugin;
}

}  // namespace tavek::host
