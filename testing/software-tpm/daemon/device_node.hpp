// SPDX-License-Identifier: Apache-2.0
// One device file of the harness (tpmrm0, tpm0, direct): its rules, who has
// it open, the response waiting to be read, and its counts and wire log.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace tavek::swtpm {

struct DeviceNode {
    std::string name;
    bool logged = true;   // wire log, faults and mutations apply
    bool denied = false;  // every open fails with EACCES
    // While the node is open, another open waits for it to be closed; else
    // it fails with EBUSY at once, as on the kernel's /dev/tpm0.
    bool open_waits = true;
    // Like the kernel's resource manager: what the open file was given and
    // did not flush is flushed when it is closed (tpmrm0 only; tpm0, the
    // raw device, leaves it loaded).
    bool flushes_on_close = false;
    std::vector<std::uint32_t> held;  // transient objects and sessions of the open file

    bool open = false;
    std::uint64_t owner = 0;  // fh of the open file
    // A response waits to be read from the write of its command until its
    // last byte is read; it may be empty (a hostile TPM may send nothing),
    // and then one read of 0 bytes takes it.
    bool pending = false;
    std::vector<std::uint8_t> response;
    size_t claimed_size = 0;  // the size its header states
    size_t read_pos = 0;
    bool response_read = true;
    fuse_pollhandle* poll_handle = nullptr;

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
};

}  // namespace tavek::swtpm
