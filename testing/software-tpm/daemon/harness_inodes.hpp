// SPDX-License-Identifier: Apache-2.0
// The files of the harness's file system: their inodes, names and modes.
#pragma once

// Gives each file of the mount a fixed inode number and one table row with its name and permission
// bits. find_entry searches that table by number. The root has a number but no row, so it returns
// null for the root just as for an unknown inode.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <sys/stat.h>

#include <array>

namespace tavek::swtpm {

enum Inode : fuse_ino_t {
    root_ino = FUSE_ROOT_ID,
    tpmrm0_ino,
    tpm0_ino,
    direct_ino,
    log_tpmrm0_ino,
    log_tpm0_ino,
    nodes_ino,
    faults_ino,
    census_ino,
    mutate_ino,
    actions_ino,
    warnings_ino,
    forge_ino,
    spread_ino,
};

struct Entry {
    fuse_ino_t ino;
    const char* name;
    // Permission bits only; the file type bits of st_mode are not in here.
    mode_t mode;
};

constexpr std::array control_entries = {
    Entry{tpmrm0_ino, "tpmrm0", 0666},         Entry{tpm0_ino, "tpm0", 0666},         Entry{direct_ino, "direct", 0666},
    Entry{log_tpmrm0_ino, "log-tpmrm0", 0666}, Entry{log_tpm0_ino, "log-tpm0", 0666}, Entry{nodes_ino, "nodes", 0444},
    Entry{faults_ino, "faults", 0666},         Entry{census_ino, "census", 0444},     Entry{mutate_ino, "mutate", 0666},
    Entry{actions_ino, "actions", 0666},       Entry{warnings_ino, "warnings", 0666}, Entry{forge_ino, "forge", 0666},
    Entry{spread_ino, "spread", 0666},
};

constexpr double attr_timeout_s = 1.0;

// The files that reach the TPM past the nodes or change what the nodes
// answer: only who may open the nodes may open them, whatever their own modes.
inline bool follows_the_nodes(fuse_ino_t ino) {
    switch (ino) {
        case direct_ino:
        case faults_ino:
        case mutate_ino:
        case spread_ino:
        case warnings_ino:
        case forge_ino:
        case actions_ino: return true;
        default: return false;
    }
}

inline const Entry* find_entry(fuse_ino_t ino) {
    for (const Entry& e : control_entries) {
        if (e.ino == ino) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace tavek::swtpm
