// SPDX-License-Identifier: Apache-2.0
// The device files as the kernel's TPM character device behaves: one open
// at a time, a whole command per write (through the command path), the
// response read in parts, poll, and what a close leaves behind.
#include "harness_fs.hpp"

#include "tpm_actions.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>
#include <vector>

namespace tavek::swtpm {

bool HarnessFs::grant(DeviceNode& node, fuse_req_t req, fuse_file_info fi) {
    node.open = true;
    node.held.clear();
    node.owner = next_fh_++;
    node.pending = false;
    node.response.clear();
    node.read_pos = 0;
    node.response_read = true;
    fi.fh = node.owner;
    fi.direct_io = 1;
    fi.nonseekable = 1;
    fi.keep_cache = 0;
    if (fuse_reply_open(req, &fi) != 0) {
        // The opener is gone: no release will ever come for this file.
        node.open = false;
        return false;
    }
    ++node.opens;
    return true;
}

void HarnessFs::hand_over(DeviceNode& node) {
    while (!node.open && !node.waiters.empty()) {
        DeviceNode::Waiter next = node.waiters.front();
        node.waiters.pop_front();
        grant(node, next.req, next.fi);
    }
}

static void on_interrupt(fuse_req_t req, void* data) { static_cast<HarnessFs*>(data)->interrupted(req); }

void HarnessFs::interrupted(fuse_req_t req) {
    // A parked open whose caller gave up (signal, or killed while waiting).
    for (DeviceNode* node : {&tpmrm0_, &tpm0_, &direct_}) {
        for (auto it = node->waiters.begin(); it != node->waiters.end(); ++it) {
            if (it->req == req) {
                node->waiters.erase(it);
                fuse_reply_err(req, EINTR);
                return;
            }
        }
    }
}

void HarnessFs::device_open(DeviceNode& node, fuse_req_t req, fuse_file_info* fi) {
    if (node.denied) {
        ++node.denied_opens;
        fuse_reply_err(req, EACCES);
    } else if (!node.open) {
        if (!grant(node, req, *fi)) {
            hand_over(node);
        }
    } else if (!node.open_waits) {
        ++node.busy_opens;
        fuse_reply_err(req, EBUSY);
    } else if (fuse_req_interrupted(req)) {
        fuse_reply_err(req, EINTR);
    } else {
        // Like an exclusive device that makes the next caller wait:
        // answered by release() of the current holder.
        node.waiters.push_back({req, *fi});
        fuse_req_interrupt_func(req, on_interrupt, this);
    }
}

void HarnessFs::device_read(DeviceNode& node, fuse_req_t req, size_t size, const fuse_file_info* fi) {
    if (fi->fh != node.owner || !node.open) {
        fuse_reply_err(req, EBADF);
        return;
    }
    // The rest of the pending response, or as much of it as asked for:
    // the device TCTI reads the 10-byte header first, then the rest.
    if (!node.pending) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    size_t left = node.response.size() - node.read_pos;
    size_t n = std::min(size, left);
    fuse_reply_buf(req, reinterpret_cast<const char*>(node.response.data() + node.read_pos), n);
    node.response_read = true;
    node.read_pos += n;
    // A (hostile) response shorter than its header claims ends with one
    // read of 0 bytes, so a client waiting for the rest sees end of file
    // instead of waiting forever; the kernel fails such a read too.
    const bool owes_end_of_file = n != 0 && node.claimed_size > node.response.size();
    if (node.read_pos == node.response.size() && !owes_end_of_file) {
        node.pending = false;
        node.response.clear();
        node.read_pos = 0;
    }
}

void HarnessFs::device_write(DeviceNode& node, fuse_req_t req, const std::uint8_t* buf, size_t size,
                             const fuse_file_info* fi) {
    Exchange x(node, fi->fh, std::span<const std::uint8_t>(buf, size));
    (node.logged ? logged_path_ : direct_path_).run(x);
    if (x.refusal != 0) {
        fuse_reply_err(req, x.refusal);
        return;
    }
    std::vector<std::uint8_t> response = x.take_response();
    node.pending = true;
    node.claimed_size =
        response.size() >= 6
            ? (size_t{response[2]} << 24 | size_t{response[3]} << 16 | size_t{response[4]} << 8 | size_t{response[5]})
            : 0;
    node.response = std::move(response);
    node.read_pos = 0;
    node.response_read = false;
    if (node.poll_handle) {
        fuse_lowlevel_notify_poll(node.poll_handle);
        fuse_pollhandle_destroy(node.poll_handle);
        node.poll_handle = nullptr;
    }
    fuse_reply_write(req, size);
}

void HarnessFs::flush_held(DeviceNode& node) {
    // A session the TPM already ended, or an object flushed under another
    // name, simply fails to flush.
    for (std::uint32_t handle : node.held) {
        (void)flush_one(tpm_, handle);
    }
    node.held.clear();
}

void HarnessFs::device_release(DeviceNode& node, const fuse_file_info* fi) {
    if (node.open && fi->fh == node.owner) {
        // Whatever the client left unread (it may have died between
        // write and read) goes with it.
        node.open = false;
        flush_held(node);
        node.pending = false;
        node.response.clear();
        node.read_pos = 0;
        node.response_read = true;
        if (node.poll_handle) {
            fuse_pollhandle_destroy(node.poll_handle);
            node.poll_handle = nullptr;
        }
        hand_over(node);
    }
}

void HarnessFs::poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, fuse_pollhandle* ph) {
    DeviceNode* node = device(ino);
    if (!node || fi->fh != node->owner) {
        if (ph) {
            fuse_pollhandle_destroy(ph);
        }
        fuse_reply_poll(req, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
        return;
    }
    if (ph) {
        if (node->poll_handle) {
            fuse_pollhandle_destroy(node->poll_handle);
        }
        node->poll_handle = ph;
    }
    fuse_reply_poll(req, node->pending ? (POLLIN | POLLRDNORM) : (POLLOUT | POLLWRNORM));
}

}  // namespace tavek::swtpm
