// SPDX-License-Identifier: Apache-2.0
#include "harness_fs.hpp"

#include "control_text.hpp"
#include "forge.hpp"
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

// Largest command the kernel's TPM device takes (TPM_BUFSIZE).
constexpr size_t max_command_size = 4096;
constexpr double attr_timeout_s = 1.0;

const Entry* find_entry(fuse_ino_t ino) {
    for (const Entry& e : control_entries) {
        if (e.ino == ino) {
            return &e;
        }
    }
    return nullptr;
}

// Connects libfuse's callbacks to one HarnessFs object. Each op_ function finds that object
// through the request's user data and calls the method of the same name, which answers the request
// itself or passes it on. For open, read, write and release, device() decides by inode between the
// device side and the control side. Names, inodes and modes come from the control_entries table,
// which lookup and readdir walk.
HarnessFs* fs(fuse_req_t req) { return static_cast<HarnessFs*>(fuse_req_userdata(req)); }

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string hex_list(const std::vector<std::uint32_t>& values) {
    if (values.empty()) {
        return "-";
    }
    std::string out;
    for (std::uint32_t v : values) {
        out += (out.empty() ? "" : ",") + hex32(v);
    }
    return out;
}

std::string optional_hex(const std::optional<std::uint32_t>& v) { return v ? hex32(*v) : "-"; }

struct LogFields {
    std::uint64_t seq{};
    const CommandView* command{};  // null if the header did not parse
    std::uint32_t command_code{};
    size_t command_size{};
    std::optional<ResponseView> response;
    size_t response_size{};
    std::uint64_t arrived{};
    std::uint64_t ready{};
    const Fault* fault{};
    std::optional<Mutation> mutation;
    std::optional<ResponseView> tpm_response;  // what the TPM said, if the client got something else
    const char* profile{};                     // the hardware profile that answered instead of the TPM, or null
};

std::string log_line(const LogFields& f) {
    std::string line = "seq=" + std::to_string(f.seq) + " cc=" + hex32(f.command_code) +
                       " name=" + command_name(f.command_code) + " size=" + std::to_string(f.command_size);
    std::vector<std::uint32_t> handles;
    std::string sessions = "-";
    if (f.command) {
        handles = f.command->handles;
        if (!f.command->sessions.empty()) {
            sessions.clear();
            for (const SessionEntry& s : f.command->sessions) {
                char attrs[8];
                std::snprintf(attrs, sizeof attrs, "0x%02x", s.attributes);
                sessions += (sessions.empty() ? "" : ",") + hex32(s.handle) + ":" + attrs;
            }
        }
    }
    line += " handles=" + hex_list(handles) + " sessions=" + sessions;
    if (f.command && f.command->nv_size) {
        line += " nv_size=" + std::to_string(*f.command->nv_size);
        if (f.command->nv_offset) {
            line += " nv_offset=" + std::to_string(*f.command->nv_offset);
        }
    }
    if (f.command && f.command->flush_handle) {
        line += " flushed=" + hex32(*f.command->flush_handle);
    }
    if (f.command && f.command->property_count) {
        line += " capability=" + hex32(*f.command->capability) + " property=" + hex32(*f.command->property) +
                " count=" + std::to_string(*f.command->property_count);
    }
    line += " rc=" + (f.response ? hex32(f.response->header.code) : std::string("-")) +
            " rsize=" + std::to_string(f.response_size) +
            " rhandle=" + optional_hex(f.response ? f.response->handle : std::nullopt) +
            " t_arrive=" + std::to_string(f.arrived) + " t_ready=" + std::to_string(f.ready);
    if (!f.fault) {
        line += " fault=-";
    } else {
        line += f.fault->mode == FaultMode::instead ? " fault=instead" : " fault=after";
    }
    if (f.mutation) {
        line += " mutation=" + std::string(mutation_name(*f.mutation));
    }
    if (f.profile) {
        line += " profile=" + std::string(f.profile);
    }
    if ((f.fault && f.fault->mode == FaultMode::after) || f.mutation) {
        line += " tpm_rc=" + (f.tpm_response ? hex32(f.tpm_response->header.code) : std::string("-")) +
                " tpm_rhandle=" + optional_hex(f.tpm_response ? f.tpm_response->handle : std::nullopt);
    }
    return line + "\n";
}

}  // namespace

HarnessFs::HarnessFs(SwtpmLink& tpm, bool deny_tpmrm0, HardwareProfiles profiles)
    : tpm_(tpm), profiles_(std::move(profiles)) {
    tpmrm0_.name = "tpmrm0";
    tpmrm0_.denied = deny_tpmrm0;
    tpmrm0_.flushes_on_close = true;
    tpm0_.name = "tpm0";
    direct_.name = "direct";
    direct_.logged = false;
}

// A null result is how the callers recognise a control file.
DeviceNode* HarnessFs::device(fuse_ino_t ino) {
    switch (ino) {
        case tpmrm0_ino: return &tpmrm0_;
        case tpm0_ino: return &tpm0_;
        case direct_ino: return &direct_;
        default: return nullptr;
    }
}

void HarnessFs::fill_stat(fuse_ino_t ino, struct stat& st) const {
    // Clearing the struct also leaves st_size at 0, for the device files as for the control files.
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
    // A denied tpmrm0 also shows no permission bits; for the other nodes the table's mode stands.
    if (ino == tpmrm0_ino && tpmrm0_.denied) {
        mode = 0;
    }
    st.st_mode = S_IFREG | mode;
    st.st_nlink = 1;
}

void HarnessFs::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    // The tree is flat: only the root has children.
    if (parent != root_ino) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    for (const Entry& e : control_entries) {
        if (std::strcmp(e.name, name) == 0) {
            fuse_entry_param param{};
            param.ino = e.ino;
            // The kernel may reuse the entry and its attributes for this long without asking
            // again, so a change of mode can show late.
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
    struct stat st = {};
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
        // For any other file truncation does nothing, so a shell ">" on a settings file does not
        // by itself drop what was armed.
        if (ino == log_tpmrm0_ino) {
            tpmrm0_.log.clear();
        }
        if (ino == log_tpm0_ino) {
            tpm0_.log.clear();
        }
    }
    // The kernel expects the resulting attributes in the reply, so they are built afresh, whatever
    // was asked for.
    struct stat st = {};
    fill_stat(ino, st);
    fuse_reply_attr(req, &st, attr_timeout_s);
}

void HarnessFs::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) {
    if (ino != root_ino) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    // The root is its own parent here.
    std::vector<std::pair<const char*, fuse_ino_t>> names = {{".", root_ino}, {"..", root_ino}};
    for (const Entry& e : control_entries) {
        names.emplace_back(e.name, e.ino);
    }
    std::vector<char> buf(size);
    size_t used = 0;
    // off is the index of the next entry to send. If three entries fit, the last one carries
    // offset 3 and the next call starts at names[3]. An offset past the end gives an empty reply,
    // which ends the listing.
    for (size_t i = static_cast<size_t>(off); i < names.size(); ++i) {
        struct stat st = {};
        fill_stat(names[i].second, st);
        size_t need =
            fuse_add_direntry(req, buf.data() + used, size - used, names[i].first, &st, static_cast<off_t>(i + 1));
        // fuse_add_direntry returns the space an entry needs even when it does not fit, and then
        // writes nothing; used must not grow in that case.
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
            text = (forge_private_size_ ? "armed private-size=" + std::to_string(*forge_private_size_) + "\n" : "") +
                   forged_;
            return true;
        case nodes_ino:
            for (const DeviceNode* n : {&tpmrm0_, &tpm0_}) {
                text += "node=" + n->name + " opens=" + std::to_string(n->opens) +
                        " denied=" + std::to_string(n->denied_opens) + " waiting=" + std::to_string(n->waiters.size()) +
                        " commands=" + std::to_string(n->commands) + "\n";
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
        // device_write answers the request itself, hence the return; control_write only hands back
        // an errno, which is answered below.
        device_write(*node, req, reinterpret_cast<const std::uint8_t*>(buf), size, fi);
        return;
    }
    // The buffer has no terminating zero, so its length has to travel with it. A write is accepted
    // whole or refused, never reported as partial.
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
                    forge_private_size_ = static_cast<std::uint16_t>(std::stoul(std::string(words[1]), nullptr, 0));
                } else if (words.size() == 1 && words[0] == "clear") {
                    forge_private_size_.reset();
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
    if (fi->fh != node.owner || !node.open) {
        fuse_reply_err(req, EBADF);
        return;
    }
    // The kernel device refuses a new command while the last response has
    // not been read at all; a response read in part is dropped.
    if (!node.response_read) {
        fuse_reply_err(req, EBUSY);
        return;
    }
    if (size > max_command_size) {
        fuse_reply_err(req, E2BIG);
        return;
    }
    std::span<const std::uint8_t> command(buf, size);
    auto header = parse_header(command);
    if (!header || header->size != size) {
        fuse_reply_err(req, EINVAL);
        return;
    }

    const std::uint64_t arrived = monotonic_ns();
    const std::uint64_t seq = node.logged ? ++seq_ : 0;
    std::optional<Fault> fault;
    if (node.logged) {
        fault = faults_.on_command(header->code, seq);
    }

    // The hardware profile may answer in the TPM's place: a warning, or a
    // read larger than its NV buffer.
    std::optional<std::vector<std::uint8_t>> profile_answer;
    const char* profile = nullptr;
    if (node.logged && !fault) {
        if (auto warned = profiles_.warnings.on_command(header->code)) {
            profile_answer = error_response(*warned);
            profile = "warn";
        } else if (auto refused = profiles_.nv_buffer.refuse(command)) {
            profile_answer = std::move(refused);
            profile = "nv-buffer";
        }
    }

    std::vector<std::uint8_t> response;
    std::optional<ResponseView> tpm_view;
    std::optional<Mutation> mutation;
    if (fault && fault->mode == FaultMode::instead) {
        response = error_response(fault->response_code);
    } else if (profile_answer) {
        response = std::move(*profile_answer);
    } else {
        auto answer =
            node.logged ? tpm_.transact(profiles_.nv_buffer.rewrite_command(command)) : tpm_.transact(command);
        if (!answer) {
            std::fprintf(stderr, "tavek-swtpm-fuse: swtpm did not answer %s\n", command_name(header->code).c_str());
            fuse_reply_err(req, EIO);
            return;
        }
        if (node.logged) {
            profiles_.nv_buffer.rewrite_response(command, *answer);
        }
        track_handles(node, header->code, command, *answer);
        if (fault) {
            tpm_view = parse_response(*answer, header->code);
            response = error_response(fault->response_code);
        } else if (auto m = node.logged ? mutations_.on_response(header->code, *answer) : std::nullopt) {
            tpm_view = parse_response(*answer, header->code);
            mutation = m->applied;
            response = std::move(m->bytes);
        } else if (auto forged = node.logged && forge_private_size_ && header->code == TPM2_CC_Create
                                     ? forge_private_size(command, *answer, *forge_private_size_)
                                     : std::nullopt) {
            tpm_view = parse_response(*answer, header->code);
            forged_ +=
                "forged private-size=" + std::to_string(*forge_private_size_) + " seq=" + std::to_string(seq) + "\n";
            forge_private_size_.reset();
            response = std::move(*forged);
        } else {
            response = std::move(*answer);
        }
    }
    // A slow TPM: the command takes this long in all (swtpm's own time
    // included). The loop is single-threaded, so the other nodes wait too,
    // as they would for one TPM.
    if (node.logged) {
        const std::uint64_t until = arrived + std::uint64_t{profiles_.latency.delay_ms(header->code)} * 1'000'000u;
        for (std::uint64_t now = monotonic_ns(); now < until; now = monotonic_ns()) {
            const std::uint64_t left = until - now;
            timespec pause{static_cast<time_t>(left / 1'000'000'000u), static_cast<long>(left % 1'000'000'000u)};
            nanosleep(&pause, nullptr);
        }
    }
    const std::uint64_t ready = monotonic_ns();

    if (node.logged) {
        auto view = parse_command(command);
        LogFields fields{seq,
                         view ? &*view : nullptr,
                         header->code,
                         size,
                         parse_response(response, header->code),
                         response.size(),
                         arrived,
                         ready,
                         fault ? &*fault : nullptr,
                         mutation,
                         tpm_view,
                         profile};
        node.log += log_line(fields);
        ++node.commands;
    }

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

// What the TPM really answered counts, not what a fault or a mutation made
// of it: the kernel's resource manager sees the TPM's own answer too.
void HarnessFs::track_handles(DeviceNode& node, std::uint32_t command_code, std::span<const std::uint8_t> command,
                              std::span<const std::uint8_t> tpm_answer) {
    if (!node.flushes_on_close) {
        return;
    }
    auto answer = parse_response(tpm_answer, command_code);
    if (!answer || answer->header.code != TPM2_RC_SUCCESS) {
        return;
    }
    if (command_code == TPM2_CC_FlushContext) {
        auto view = parse_command(command);
        if (view && view->flush_handle) {
            std::erase(node.held, *view->flush_handle);
        }
        return;
    }
    const std::uint32_t type = answer->handle ? *answer->handle >> 24 : 0;
    if (type == TPM2_HT_TRANSIENT || type == TPM2_HT_HMAC_SESSION || type == TPM2_HT_POLICY_SESSION) {
        if (std::find(node.held.begin(), node.held.end(), *answer->handle) == node.held.end()) {
            node.held.push_back(*answer->handle);
        }
    }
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
// The offset is dropped: each write is handled as a message of its own.
void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t, fuse_file_info* fi) {
    fs(req)->write(req, ino, buf, size, fi);
}
// A flush comes with each close of a descriptor, also of a duplicate, so nothing may be given up
// here; release comes once, after the last one.
void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { fs(req)->release(req, ino, fi); }
void op_poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, fuse_pollhandle* ph) {
    fs(req)->poll(req, ino, fi, ph);
}

fuse_lowlevel_ops make_operations() {
    // Operations not set below stay null, and libfuse answers those with its defaults.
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
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static const fuse_lowlevel_ops ops = make_operations();
    return ops;
}

}  // namespace tavek::swtpm
