// SPDX-License-Identifier: Apache-2.0
#include "harness_fs.hpp"

#include "control_text.hpp"
#include "stages.hpp"
#include "tpm_actions.hpp"
#include "tpm_commands.hpp"
#include "wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <tss2/tss2_tpm2_types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

namespace tavek::swtpm {
namespace {

enum : fuse_ino_t {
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
};

struct Entry {
    fuse_ino_t ino;
    const char* name;
    mode_t mode;
};

constexpr std::array control_entries = {
    Entry{tpmrm0_ino, "tpmrm0", 0666},         Entry{tpm0_ino, "tpm0", 0666},         Entry{direct_ino, "direct", 0666},
    Entry{log_tpmrm0_ino, "log-tpmrm0", 0666}, Entry{log_tpm0_ino, "log-tpm0", 0666}, Entry{nodes_ino, "nodes", 0444},
    Entry{faults_ino, "faults", 0666},         Entry{census_ino, "census", 0444},     Entry{mutate_ino, "mutate", 0666},
    Entry{actions_ino, "actions", 0666},       Entry{warnings_ino, "warnings", 0666}, Entry{forge_ino, "forge", 0666},
};

constexpr double attr_timeout_s = 1.0;

const Entry* find_entry(fuse_ino_t ino) {
    for (const Entry& e : control_entries) {
        if (e.ino == ino) {
            return &e;
        }
    }
    return nullptr;
}

HarnessFs* fs(fuse_req_t req) { return static_cast<HarnessFs*>(fuse_req_userdata(req)); }

}  // namespace

HarnessFs::HarnessFs(SwtpmLink& tpm, NodeOptions nodes, HardwareProfiles profiles)
    : tpm_(tpm), profiles_(std::move(profiles)) {
    tpmrm0_.name = "tpmrm0";
    tpmrm0_.denied = nodes.deny_tpmrm0;
    tpmrm0_.flushes_on_close = true;
    tpm0_.name = "tpm0";
    // The kernel's raw device takes one open at a time and refuses the
    // next; its resource manager takes many, which this file system serves
    // one after the other.
    tpm0_.open_waits = nodes.tpm0_open_waits;
    // The command path of the logged nodes, in the order a command passes
    // it (its answer comes back the other way; see command_path.hpp). The
    // direct node, for provisioning, the census and the actions, sees swtpm
    // as it is.
    std::vector<std::unique_ptr<Stage>> logged;
    logged.push_back(node_rules_stage());
    logged.push_back(wire_log_stage());
    if (profiles_.latency.active()) {
        logged.push_back(latency_stage(profiles_.latency));
    }
    logged.push_back(forge_stage(forge_));
    logged.push_back(mutation_stage(mutations_));
    logged.push_back(fault_stage(faults_));
    logged.push_back(warning_stage(profiles_.warnings));
    logged.push_back(handle_tracking_stage());
    if (profiles_.nv_buffer.active()) {
        logged.push_back(nv_buffer_stage(profiles_.nv_buffer));
    }
    logged.push_back(tpm_stage(tpm_));
    logged_path_ = CommandPath(std::move(logged));

    std::vector<std::unique_ptr<Stage>> direct;
    direct.push_back(node_rules_stage());
    direct.push_back(handle_tracking_stage());
    direct.push_back(tpm_stage(tpm_));
    direct_path_ = CommandPath(std::move(direct));
    direct_.name = "direct";
    direct_.logged = false;
}

DeviceNode* HarnessFs::device(fuse_ino_t ino) {
    switch (ino) {
        case tpmrm0_ino: return &tpmrm0_;
        case tpm0_ino: return &tpm0_;
        case direct_ino: return &direct_;
        default: return nullptr;
    }
}

void HarnessFs::fill_stat(fuse_ino_t ino, struct stat& st) const {
    std::memset(&st, 0, sizeof st);
    st.st_ino = ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    if (ino == root_ino) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
        return;
    }
    const Entry* e = find_entry(ino);
    mode_t mode = e ? e->mode : 0;
    if (ino == tpmrm0_ino && tpmrm0_.denied) {
        mode = 0;
    }
    st.st_mode = S_IFREG | mode;
    st.st_nlink = 1;
}

void HarnessFs::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != root_ino) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    for (const Entry& e : control_entries) {
        if (std::strcmp(e.name, name) == 0) {
            fuse_entry_param param{};
            param.ino = e.ino;
            param.attr_timeout = attr_timeout_s;
            param.entry_timeout = attr_timeout_s;
            fill_stat(e.ino, param.attr);
            fuse_reply_entry(req, &param);
            return;
        }
    }
    fuse_reply_err(req, ENOENT);
}

void HarnessFs::getattr(fuse_req_t req, fuse_ino_t ino) {
    if (ino != root_ino && !find_entry(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st {};
    fill_stat(ino, st);
    fuse_reply_attr(req, &st, attr_timeout_s);
}

void HarnessFs::setattr(fuse_req_t req, fuse_ino_t ino, const struct stat* attr, int to_set) {
    if (ino != root_ino && !find_entry(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // Truncating a wire log (shell "> file", O_TRUNC) clears it; other
    // attribute changes are accepted and forgotten.
    if ((to_set & FUSE_SET_ATTR_SIZE) && attr->st_size == 0) {
        if (ino == log_tpmrm0_ino) {
            tpmrm0_.log.clear();
        }
        if (ino == log_tpm0_ino) {
            tpm0_.log.clear();
        }
    }
    struct stat st {};
    fill_stat(ino, st);
    fuse_reply_attr(req, &st, attr_timeout_s);
}

void HarnessFs::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) {
    if (ino != root_ino) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<std::pair<const char*, fuse_ino_t>> names = {{".", root_ino}, {"..", root_ino}};
    for (const Entry& e : control_entries) {
        names.emplace_back(e.name, e.ino);
    }
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < names.size(); ++i) {
        struct stat st {};
        fill_stat(names[i].second, st);
        size_t need =
            fuse_add_direntry(req, buf.data() + used, size - used, names[i].first, &st, static_cast<off_t>(i + 1));
        if (need > size - used) {
            break;
        }
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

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

void HarnessFs::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (DeviceNode* node = device(ino)) {
        if (node->denied) {
            ++node->denied_opens;
            fuse_reply_err(req, EACCES);
        } else if (!node->open) {
            if (!grant(*node, req, *fi)) {
                hand_over(*node);
            }
        } else if (!node->open_waits) {
            ++node->busy_opens;
            fuse_reply_err(req, EBUSY);
        } else if (fuse_req_interrupted(req)) {
            fuse_reply_err(req, EINTR);
        } else {
            // Like an exclusive device that makes the next caller wait:
            // answered by release() of the current holder.
            node->waiters.push_back({req, *fi});
            fuse_req_interrupt_func(req, on_interrupt, this);
        }
        return;
    }
    if (!find_entry(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fi->fh = next_fh_++;
    fi->direct_io = 1;
    if ((fi->flags & O_ACCMODE) != O_WRONLY) {
        std::string text;
        int err = 0;
        if (!control_text(ino, text, err)) {
            fuse_reply_err(req, err);
            return;
        }
        snapshots_[fi->fh] = std::move(text);
    }
    fuse_reply_open(req, fi);
}

bool HarnessFs::control_text(fuse_ino_t ino, std::string& text, int& err) {
    switch (ino) {
        case log_tpmrm0_ino: text = tpmrm0_.log; return true;
        case log_tpm0_ino: text = tpm0_.log; return true;
        case faults_ino: text = faults_.text(); return true;
        case mutate_ino: text = mutations_.text(); return true;
        case actions_ino: text = last_action_; return true;
        case warnings_ino: text = profiles_.warnings.text(); return true;
        case forge_ino:
            text = (forge_.private_size ? "armed private-size=" + std::to_string(*forge_.private_size) + "\n" : "") +
                   forge_.forged;
            return true;
        case nodes_ino:
            for (const DeviceNode* n : {&tpmrm0_, &tpm0_}) {
                text += "node=" + n->name + " opens=" + std::to_string(n->opens) +
                        " denied=" + std::to_string(n->denied_opens) + " waiting=" + std::to_string(n->waiters.size()) +
                        " commands=" + std::to_string(n->commands) + " busy=" + std::to_string(n->busy_opens) + "\n";
            }
            return true;
        case census_ino: {
            std::string error;
            auto census = take_census(tpm_, error);
            if (!census) {
                std::fprintf(stderr, "tavek-swtpm-fuse: census: %s\n", error.c_str());
                err = EIO;
                return false;
            }
            text = census_text(*census);
            return true;
        }
        default: text.clear(); return true;
    }
}

void HarnessFs::read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    if (DeviceNode* node = device(ino)) {
        if (fi->fh != node->owner || !node->open) {
            fuse_reply_err(req, EBADF);
            return;
        }
        // The rest of the pending response, or as much of it as asked for:
        // the device TCTI reads the 10-byte header first, then the rest.
        if (!node->pending) {
            fuse_reply_buf(req, nullptr, 0);
            return;
        }
        size_t left = node->response.size() - node->read_pos;
        size_t n = std::min(size, left);
        fuse_reply_buf(req, reinterpret_cast<const char*>(node->response.data() + node->read_pos), n);
        node->response_read = true;
        node->read_pos += n;
        // A (hostile) response shorter than its header claims ends with one
        // read of 0 bytes, so a client waiting for the rest sees end of file
        // instead of waiting forever; the kernel fails such a read too.
        const bool owes_end_of_file = n != 0 && node->claimed_size > node->response.size();
        if (node->read_pos == node->response.size() && !owes_end_of_file) {
            node->pending = false;
            node->response.clear();
            node->read_pos = 0;
        }
        return;
    }
    auto it = snapshots_.find(fi->fh);
    if (it == snapshots_.end()) {
        fuse_reply_err(req, EBADF);
        return;
    }
    const std::string& text = it->second;
    auto pos = static_cast<size_t>(std::max<off_t>(off, 0));
    if (pos >= text.size()) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    fuse_reply_buf(req, text.data() + pos, std::min(size, text.size() - pos));
}

void HarnessFs::write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, fuse_file_info* fi) {
    if (DeviceNode* node = device(ino)) {
        device_write(*node, req, reinterpret_cast<const std::uint8_t*>(buf), size, fi);
        return;
    }
    int err = control_write(ino, std::string_view(buf, size));
    if (err != 0) {
        fuse_reply_err(req, err);
    } else {
        fuse_reply_write(req, size);
    }
}

int HarnessFs::control_write(fuse_ino_t ino, std::string_view text) {
    switch (ino) {
        case log_tpmrm0_ino: tpmrm0_.log.clear(); return 0;
        case log_tpm0_ino: tpm0_.log.clear(); return 0;
        case faults_ino:
            for (std::string_view line : split_lines(text)) {
                std::string error;
                if (!faults_.apply(line, error)) {
                    std::fprintf(stderr, "tavek-swtpm-fuse: faults: %s\n", error.c_str());
                    return EINVAL;
                }
            }
            return 0;
        case mutate_ino:
            for (std::string_view line : split_lines(text)) {
                std::string error;
                if (!mutations_.apply(line, error)) {
                    std::fprintf(stderr, "tavek-swtpm-fuse: mutate: %s\n", error.c_str());
                    return EINVAL;
                }
            }
            return 0;
        case forge_ino:
            for (std::string_view line : split_lines(text)) {
                auto words = split_words(line);
                if (words.size() == 2 && words[0] == "private-size") {
                    forge_.private_size = static_cast<std::uint16_t>(std::stoul(std::string(words[1]), nullptr, 0));
                } else if (words.size() == 1 && words[0] == "clear") {
                    forge_.private_size.reset();
                } else {
                    std::fprintf(stderr, "tavek-swtpm-fuse: forge: expected 'private-size N' or 'clear'\n");
                    return EINVAL;
                }
            }
            return 0;
        case actions_ino:
            for (std::string_view line : split_lines(text)) {
                int err = run_action(line);
                if (err != 0) {
                    return err;
                }
            }
            return 0;
        case warnings_ino:
            for (std::string_view line : split_lines(text)) {
                std::string error;
                auto words = split_words(line);
                if (words.empty()) {
                    continue;
                }
                if (words.size() != 1 || !profiles_.warnings.apply(words[0], error)) {
                    std::fprintf(stderr, "tavek-swtpm-fuse: warnings: %s\n",
                                 error.empty() ? "one setting per line" : error.c_str());
                    return EINVAL;
                }
            }
            return 0;
        default: return EACCES;
    }
}

int HarnessFs::run_action(std::string_view line) {
    auto words = split_words(line);
    if (words.empty()) {
        return 0;
    }
    if (words.size() == 1 && words[0] == "da-reset") {
        auto rc = reset_lockout(tpm_);
        last_action_ = "da-reset rc=" + (rc ? hex32(*rc) : std::string("-")) + "\n";
        return rc && *rc == 0 ? 0 : EIO;
    }
    if (words.size() == 1 && words[0] == "flush-all") {
        std::string error;
        auto flushed = flush_everything(tpm_, error);
        last_action_ = "flush-all flushed=" + (flushed ? std::to_string(*flushed) : std::string("-")) +
                       (error.empty() ? "" : " error=" + error) + "\n";
        if (!error.empty()) {
            std::fprintf(stderr, "tavek-swtpm-fuse: flush-all: %s\n", error.c_str());
        }
        return flushed && error.empty() ? 0 : EIO;
    }
    std::fprintf(stderr, "tavek-swtpm-fuse: actions: expected 'da-reset' or 'flush-all'\n");
    return EINVAL;
}

void HarnessFs::device_write(DeviceNode& node, fuse_req_t req, const std::uint8_t* buf, size_t size,
                             const fuse_file_info* fi) {
    Exchange x(node, fi->fh, std::span<const std::uint8_t>(buf, size));
    (node.logged ? logged_path_ : direct_path_).run(x);
    if (x.refusal != 0) {
        fuse_reply_err(req, x.refusal);
        return;
    }
    std::vector<std::uint8_t>& response = *x.response;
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

void HarnessFs::release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (DeviceNode* node = device(ino)) {
        if (node->open && fi->fh == node->owner) {
            // Whatever the client left unread (it may have died between
            // write and read) goes with it.
            node->open = false;
            flush_held(*node);
            node->pending = false;
            node->response.clear();
            node->read_pos = 0;
            node->response_read = true;
            if (node->poll_handle) {
                fuse_pollhandle_destroy(node->poll_handle);
                node->poll_handle = nullptr;
            }
            hand_over(*node);
        }
    } else {
        snapshots_.erase(fi->fh);
    }
    fuse_reply_err(req, 0);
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

namespace {

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) { fs(req)->lookup(req, parent, name); }
void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { fs(req)->getattr(req, ino); }
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
    fs(req)->setattr(req, ino, attr, to_set);
}
void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    fs(req)->readdir(req, ino, size, off);
}
void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { fs(req)->open(req, ino, fi); }
void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    fs(req)->read(req, ino, size, off, fi);
}
void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t, fuse_file_info* fi) {
    fs(req)->write(req, ino, buf, size, fi);
}
void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { fs(req)->release(req, ino, fi); }
void op_poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, fuse_pollhandle* ph) {
    fs(req)->poll(req, ino, fi, ph);
}

fuse_lowlevel_ops make_operations() {
    fuse_lowlevel_ops ops{};
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.poll = op_poll;
    return ops;
}

}  // namespace

const fuse_lowlevel_ops& HarnessFs::operations() {
    static const fuse_lowlevel_ops ops = make_operations();
    return ops;
}

}  // namespace tavek::swtpm
