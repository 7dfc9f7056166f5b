// SPDX-License-Identifier: Apache-2.0
// The FUSE file system: device files that act like the kernel's TPM
// character device, and the control files beside them.
//
// Runs on libfuse's single-threaded loop: every handler runs to its end
// before the next request is read, so the state below needs no lock, and TPM
// commands from all nodes reach swtpm one after the other. Nothing here ever
// waits for a client: an open that has to wait is parked and answered later.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include "faults.hpp"
#include "mutations.hpp"
#include "profiles.hpp"
#include "swtpm_link.hpp"

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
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

// How the nodes are served: the exceptions to the defaults (every node works;
// a second open of tpm0 fails with EBUSY, one of the others waits).
struct NodeOptions {
    bool deny_tpmrm0 = false;
    bool tpm0_open_waits = false;
};

// How the TPM behind the logged nodes differs from swtpm (see profiles.hpp).
struct HardwareProfiles {
    NvBufferProfile nv_buffer;
    LatencyProfile latency;
    WarningTable warnings;
};

class HarnessFs {
public:
    HarnessFs(SwtpmLink& tpm, NodeOptions nodes, HardwareProfiles profiles = {});
    static const fuse_lowlevel_ops& operations();

    // Entry points from the C callbacks.
    void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    void getattr(fuse_req_t req, fuse_ino_t ino);
    void setattr(fuse_req_t req, fuse_ino_t ino, const struct stat* attr, int to_set);
    void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off);
    void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    void write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, fuse_file_info* fi);
    void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, fuse_pollhandle* ph);
    void interrupted(fuse_req_t req);

private:
    DeviceNode* device(fuse_ino_t ino);
    bool grant(DeviceNode& node, fuse_req_t req, fuse_file_info fi);
    void hand_over(DeviceNode& node);
    void track_handles(DeviceNode& node, std::uint32_t command_code, std::span<const std::uint8_t> command,
                       std::span<const std::uint8_t> tpm_answer);
    void flush_held(DeviceNode& node);
    void device_write(DeviceNode& node, fuse_req_t req, const std::uint8_t* buf, size_t size, const fuse_file_info* fi);
    bool control_text(fuse_ino_t ino, std::string& text, int& err);
    int control_write(fuse_ino_t ino, std::string_view text);
    int run_action(std::string_view line);
    void fill_stat(fuse_ino_t ino, struct stat& st) const;

    SwtpmLink& tpm_;
    DeviceNode tpmrm0_;
    DeviceNode tpm0_;
    DeviceNode direct_;
    FaultTable faults_;
    MutationTable mutations_;
    HardwareProfiles profiles_;
    std::string last_action_;
    std::optional<std::uint16_t> forge_private_size_;  // armed for the next TPM2_Create answer
    std::string forged_;                               // what fired, for reading `forge`
    std::uint64_t next_fh_ = 1;
    std::uint64_t seq_ = 0;
    std::map<std::uint64_t, std::string> snapshots_;  // read-side of control files, per open
};

}  // namespace tavek::swtpm
