// SPDX-License-Identifier: Apache-2.0
// The inodes of the harness's file system: the root, the device files, then
// the control files in the registry's order.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <array>

namespace tavek::swtpm {

enum Inode : fuse_ino_t {
    root_ino = FUSE_ROOT_ID,
    tpmrm0_ino,
    tpm0_ino,
    direct_ino,
    first_control_ino,  // control file i is first_control_ino + i
};

struct DeviceEntry {
    fuse_ino_t ino;
    const char* name;
    // direct reaches the TPM past the nodes: only who may open the nodes
    // may open it, whatever its own mode.
    bool follows_the_nodes;
};

inline constexpr std::array device_entries = {
    DeviceEntry{tpmrm0_ino, "tpmrm0", false},
    DeviceEntry{tpm0_ino, "tpm0", false},
    DeviceEntry{direct_ino, "direct", true},
};

inline constexpr double attr_timeout_s = 1.0;

}  // namespace tavek::swtpm
