// SPDX-License-Identifier: Apache-2.0
// The device files as the kernel's TPM character devices behave: one open
// at a time of the raw device, any number of the resource manager's, a whole
// command per write (through the command path), the response read in parts,
// poll, and what a close leaves behind.
#include "harness_fs.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>
#include <vector>

namespace tavek::swtpm {

bool HarnessFs::grant(DeviceNode& node, fuse_req_t req, fuse_file_info fi) {
    const std::uint64_t fh = next_fh_++;
    node.record.open(fh);
    fi.fh = fh;
    fi.direct_io = 1;
    fi.nonseekable = 1;
    fi.keep_cache = 0;
    if (fuse_reply_open(req, &fi) != 0) {
        // The opener is gone: no release will ever come for this file.
        node.record.files.erase(fh);
        return false;
    }
    ++node.record.opens;
    return true;
}

void HarnessFs::hand_over(DeviceNode& node) {
    while (node.record.files.empty() && !node.waiters.empty()) {
        DeviceNode::Waiter next = node.waiters.front();
        node.waiters.pop_front();
        node.record.waiting = node.waiters.size();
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
                node->record.waiting = node->waiters.size();
                fuse_reply_err(req, EINTR);
                return;
            }
        }
    }
}

void HarnessFs::device_open(DeviceNode& node, fuse_req_t req, fuse_file_info* fi) {
    NodeRecord& record = node.record;
    if (record.denied) {
        ++record.denied_opens;
        fuse_reply_err(req, EACCES);
    } else if (record.spaces || record.files.empty()) {
        if (!grant(node, req, *fi) && !record.spaces) {
            hand_over(node);
        }
    } else if (!record.open_waits) {
        ++record.busy_opens;
        fuse_reply_err(req, EBUSY);
    } else if (fuse_req_interrupted(req)) {
        fuse_reply_err(req, EINTR);
    } else {
        // Like an exclusive device that makes the next caller wait:
        // answered by release() of the current holder.
        node.waiters.push_back({req, *fi});
        record.waiting = node.waiters.size();
        fuse_req_interrupt_func(req, on_interrupt, this);
    }
}

void HarnessFs::device_read(DeviceNode& node, fuse_req_t req, size_t size, const fuse_file_info* fi) {
    OpenFile* file = node.record.file(fi->fh);
    if (!file) {
        fuse_reply_err(req, EBADF);
        return;
    }
    // A command that failed after a non-blocking write: one read gives
    // its error, as the kernel's device does.
    if (file->pending && file->error != 0) {
        fuse_reply_err(req, file->error);
        file->pending = false;
        file->error = 0;
        file->response_read = true;
        return;
    }
    // The rest of the pending response, or as much of it as asked for:
    // the device TCTI reads the 10-byte header first, then the rest.
    if (!file->pending) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    size_t left = file->response.size() - file->read_pos;
    size_t n = std::min(size, left);
    fuse_reply_buf(req, reinterpret_cast<const char*>(file->response.data() + file->read_pos), n);
    file->response_read = true;
    file->read_pos += n;
    // A (hostile) response shorter than its header claims ends with one
    // read of 0 bytes, so a client waiting for the rest sees end of file
    // instead of waiting forever; the kernel fails such a read too.
    const bool owes_end_of_file = n != 0 && file->claimed_size > file->response.size();
    if (file->read_pos == file->response.size() && !owes_end_of_file) {
        file->pending = false;
        file->response.clear();
        file->read_pos = 0;
    }
}

void HarnessFs::device_write(DeviceNode& node, fuse_req_t req, const std::uint8_t* buf, size_t size,
                             const fuse_file_info* fi) {
    Exchange x(node.record, fi->fh, std::span<const std::uint8_t>(buf, size));
    (node.record.logged ? logged_path_ : direct_path_).run(x);
    // The node's rules refuse a write before the command is taken (it then
    // has no number). The kernel's device runs a command it took from a
    // non-blocking write after the write has returned, so what fails then
    // (the resource manager's refusals, a TPM that does not answer) is the
    // error of the read that follows.
    const bool taken = x.seq != 0;
    if (x.refusal != 0 && !(taken && (fi->flags & O_NONBLOCK))) {
        fuse_reply_err(req, x.refusal);
        return;
    }
    OpenFile& file = *x.file;
    std::vector<std::uint8_t> response = x.refusal != 0 ? std::vector<std::uint8_t>() : x.take_response();
    file.error = x.refusal;
    file.pending = true;
    file.claimed_size =
        response.size() >= 6
            ? (size_t{response[2]} << 24 | size_t{response[3]} << 16 | size_t{response[4]} << 8 | size_t{response[5]})
            : 0;
    file.response = std::move(response);
    file.read_pos = 0;
    file.response_read = false;
    notify_poll(fi->fh);
    fuse_reply_write(req, size);
}

void HarnessFs::notify_poll(std::uint64_t fh) {
    auto it = poll_handles_.find(fh);
    if (it != poll_handles_.end()) {
        fuse_lowlevel_notify_poll(it->second);
        fuse_pollhandle_destroy(it->second);
        poll_handles_.erase(it);
    }
}

void HarnessFs::device_release(DeviceNode& node, const fuse_file_info* fi) {
    OpenFile* file = node.record.file(fi->fh);
    if (!file) {
        return;
    }
    // Whatever the client left unread (it may have died between write and
    // read) goes with it, and so does what the stages keep of it: its
    // space's sessions are flushed.
    (node.record.logged ? logged_path_ : direct_path_).close(*file);
    if (auto it = poll_handles_.find(fi->fh); it != poll_handles_.end()) {
        fuse_pollhandle_destroy(it->second);
        poll_handles_.erase(it);
    }
    node.record.files.erase(fi->fh);
    hand_over(node);
}

void HarnessFs::poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, fuse_pollhandle* ph) {
    DeviceNode* node = device(ino);
    OpenFile* file = node ? node->record.file(fi->fh) : nullptr;
    if (!file) {
        if (ph) {
            fuse_pollhandle_destroy(ph);
        }
        fuse_reply_poll(req, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
        return;
    }
    if (ph) {
        auto [it, added] = poll_handles_.try_emplace(fi->fh, ph);
        if (!added) {
            fuse_pollhandle_destroy(it->second);
            it->second = ph;
        }
    }
    fuse_reply_poll(req, file->pending ? (POLLIN | POLLRDNORM) : (POLLOUT | POLLWRNORM));
}

}  // namespace tavek::swtpm
