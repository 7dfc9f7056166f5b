// SPDX-License-Identifier: Apache-2.0
// The FUSE file system: device files that act like the kernel's TPM
// character device, and the control files beside them. FUSE stays here:
// the nodes' records, the command path and the control files know nothing
// of it.
//
// Runs on libfuse's single-threaded loop: every handler runs to its end
// before the next request is read, so the state below and what the stages
// keep need no lock, and TPM commands from all nodes reach swtpm one after
// the other. Nothing here ever waits for a client: an open that has to wait
// is parked and answered later.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include "control/control_file.hpp"
#include "inodes.hpp"
#include "path/command_path.hpp"
#include "path/node_record.hpp"
#include "path/stage_module.hpp"
#include "stages/tpm/swtpm_link.hpp"

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>

namespace tavek::swtpm {

// How the nodes are served: the exceptions to the defaults (every node works;
// a second open of tpm0 fails with EBUSY, one of the others waits).
struct NodeOptions {
    bool deny_tpmrm0 = false;
    bool tpm0_open_waits = false;
};

class HarnessFs {
public:
    // The stages' modules hold what the stages and control files act on,
    // and outlive this.
    HarnessFs(SwtpmLink& tpm, NodeOptions nodes, StageList& stages);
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
    // A node as FUSE serves it: its record and the opens parked on it.
    struct DeviceNode {
        NodeRecord record;
        struct Waiter {
            fuse_req_t req;
            fuse_file_info fi;
        };
        std::list<Waiter> waiters;
    };

    DeviceNode* device(fuse_ino_t ino);
    std::optional<size_t> control(fuse_ino_t ino) const;
    const DeviceEntry* device_entry(fuse_ino_t ino) const;
    bool exists(fuse_ino_t ino) const { return ino == root_ino || device_entry(ino) || control(ino); }
    // Whether the caller may open both device nodes for reading and writing,
    // as the kernel would decide by their modes and owners.
    bool may_use_nodes(fuse_req_t req) const;
    bool follows_the_nodes(fuse_ino_t ino) const;
    // The device files (device_files.cpp).
    void device_open(DeviceNode& node, fuse_req_t req, fuse_file_info* fi);
    void device_read(DeviceNode& node, fuse_req_t req, size_t size, const fuse_file_info* fi);
    void device_release(DeviceNode& node, const fuse_file_info* fi);
    bool grant(DeviceNode& node, fuse_req_t req, fuse_file_info fi);
    void hand_over(DeviceNode& node);
    void device_write(DeviceNode& node, fuse_req_t req, const std::uint8_t* buf, size_t size, const fuse_file_info* fi);
    void notify_poll(std::uint64_t fh);
    // The control files: a snapshot of the text taken at open.
    void control_open(fuse_req_t req, size_t index, fuse_file_info* fi);
    void control_read(fuse_req_t req, size_t size, off_t off, const fuse_file_info* fi);
    void fill_stat(fuse_ino_t ino, struct stat& st) const;

    // Mode, owner and group of each file, as chmod and chown left them: the
    // kernel checks access against them (default_permissions), so a test
    // can take a node away from a user as on a real machine.
    struct Attributes {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    std::map<fuse_ino_t, Attributes> attributes_;

    DeviceNode tpmrm0_;
    DeviceNode tpm0_;
    DeviceNode direct_;
    NodeRecord* const logged_[2] = {&tpmrm0_.record, &tpm0_.record};
    ControlRegistry controls_;
    CommandPath logged_path_;  // tpmrm0 and tpm0
    CommandPath direct_path_;
    std::uint64_t next_fh_ = 1;
    std::map<std::uint64_t, fuse_pollhandle*> poll_handles_;  // by fh of a device file
    std::map<std::uint64_t, std::string> snapshots_;          // read side of control files, per open
};

}  // namespace tavek::swtpm
