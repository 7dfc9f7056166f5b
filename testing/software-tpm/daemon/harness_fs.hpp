// SPDX-License-Identifier: Apache-2.0
// The FUSE file system: device files that act like the kernel's TPM
// character device, and the control files beside them.
//
// Runs on libfuse's single-threaded loop: every handler runs to its end
// before the next request is read, so the state below and the HarnessState
// it passes on need no lock, and TPM commands from all nodes reach swtpm one
// after the other. Nothing here ever
// waits for a client: an open that has to wait is parked and answered later.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include "command_path.hpp"
#include "device_node.hpp"
#include "handle_space.hpp"
#include "harness_state.hpp"
#include "swtpm_link.hpp"

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavek::swtpm {

// How the nodes are served: the exceptions to the defaults (every node works;
// a second open of tpm0 fails with EBUSY, one of the others waits).
struct NodeOptions {
    bool deny_tpmrm0 = false;
    bool tpm0_open_waits = false;
};

class HarnessFs {
public:
    // The stages and the control files act on state, which outlives this.
    HarnessFs(SwtpmLink& tpm, NodeOptions nodes, HarnessState& state);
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
    // Whether the caller may open both device nodes for reading and writing,
    // as the kernel would decide by their modes and owners.
    bool may_use_nodes(fuse_req_t req) const;
    // The device files (device_files.cpp).
    void device_open(DeviceNode& node, fuse_req_t req, fuse_file_info* fi);
    void device_read(DeviceNode& node, fuse_req_t req, size_t size, const fuse_file_info* fi);
    void device_release(DeviceNode& node, const fuse_file_info* fi);
    bool grant(DeviceNode& node, fuse_req_t req, fuse_file_info fi);
    void hand_over(DeviceNode& node);
    // The objects of every space, saved outside the TPM, dropped (the
    // action flush-all); how many.
    unsigned forget_space_objects();
    void device_write(DeviceNode& node, fuse_req_t req, const std::uint8_t* buf, size_t size, const fuse_file_info* fi);
    // The control files (control_files.cpp).
    void control_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void control_read(fuse_req_t req, size_t size, off_t off, const fuse_file_info* fi);
    bool control_text(fuse_ino_t ino, std::string& text, int& err);
    bool state_text(fuse_ino_t ino, std::string& text, int& err);
    int control_write(fuse_ino_t ino, std::string_view text);
    std::string apply_forge(std::string_view text);
    int run_action(std::string_view line, std::string& error);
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

    SwtpmLink& tpm_;
    DeviceNode tpmrm0_;
    DeviceNode tpm0_;
    DeviceNode direct_;
    HarnessState& state_;
    ResourceManager manager_;  // the handle spaces of tpmrm0's files
    std::string last_action_;
    std::uint64_t next_fh_ = 1;
    CommandPath logged_path_;  // tpmrm0 and tpm0
    CommandPath direct_path_;
    std::map<std::uint64_t, std::string> snapshots_;  // read-side of control files, per open
    std::map<fuse_ino_t, std::string> refusals_;      // why the last write to a file was refused
};

}  // namespace tavek::swtpm
