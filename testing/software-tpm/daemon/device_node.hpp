// SPDX-License-Identifier: Apache-2.0
// One device file of the harness (tpmrm0, tpm0, direct): its rules, the
// files open on it, the response each waits to have read, and the node's
// counts and wire log.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include "handle_space.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavek::swtpm {

// One open file of a node.
struct DeviceFile {
    // A response waits to be read from the write of its command until its
    // last byte is read; it may be empty (a hostile TPM may send nothing),
    // and then one read of 0 bytes takes it.
    bool pending = false;
    std::vector<std::uint8_t> response;
    size_t claimed_size = 0;  // the size its header states
    size_t read_pos = 0;
    bool response_read = true;
    int error = 0;  // instead of the response: the errno its read fails with
    fuse_pollhandle* poll_handle = nullptr;
    // The file's handle space, on a node that keeps them (tpmrm0).
    std::unique_ptr<HandleSpace> space;
};

struct DeviceNode {
    std::string name;
    bool logged = true;   // wire log, faults and mutations apply
    bool denied = false;  // every open fails with EACCES
    // Like the kernel's resource manager: any number of files may be open,
    // each with a handle space of its own (tpmrm0). Otherwise one file at a
    // time, as the raw device.
    bool spaces = false;
    // While an exclusive node is open, another open waits for it to be
    // closed; else it fails with EBUSY at once, as on the kernel's /dev/tpm0.
    bool open_waits = true;

    std::map<std::uint64_t, DeviceFile> files;  // by fh
    DeviceFile* file(std::uint64_t fh) {
        auto it = files.find(fh);
        return it == files.end() ? nullptr : &it->second;
    }

    struct Waiter {
        fuse_req_t req;
        fuse_file_info fi;
    };
    std::list<Waiter> waiters;

    std::string log;
    std::uint64_t opens = 0;
    std::uint64_t denied_opens = 0;
    std::uint64_t busy_opens = 0;
    std::uint64_t commands = 0;
    std::uint64_t spaces_made = 0;  // numbers the spaces in the wire log
};

}  // namespace tavek::swtpm
