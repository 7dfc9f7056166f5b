// SPDX-License-Identifier: Apache-2.0
// The control files: what a read shows (a snapshot taken at open) and what
// a write arms, clears or does.
#include "harness_fs.hpp"

#include "control_text.hpp"
#include "harness_inodes.hpp"
#include "tpm_actions.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace tavek::swtpm {

void HarnessFs::control_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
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
        case faults_ino: text = state_.faults.text(); return true;
        case mutate_ino: text = state_.mutations.text(); return true;
        case spread_ino: text = state_.spread.text(); return true;
        case actions_ino: text = last_action_; return true;
        case warnings_ino: text = state_.profiles.warnings.text(); return true;
        case forge_ino:
            text =
                (state_.forge.private_size ? "armed private-size=" + std::to_string(*state_.forge.private_size) + "\n"
                                           : "") +
                state_.forge.forged;
            return true;
        case nodes_ino:
            for (const DeviceNode* n : {&tpmrm0_, &tpm0_}) {
                text += "node=" + n->name + " opens=" + std::to_string(n->opens) +
                        " denied=" + std::to_string(n->denied_opens) + " waiting=" + std::to_string(n->waiters.size()) +
                        " open=" + std::to_string(n->files.size()) + " commands=" + std::to_string(n->commands) +
                        " busy=" + std::to_string(n->busy_opens) + "\n";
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

void HarnessFs::control_read(fuse_req_t req, size_t size, off_t off, const fuse_file_info* fi) {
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

int HarnessFs::control_write(fuse_ino_t ino, std::string_view text) {
    switch (ino) {
        case log_tpmrm0_ino: tpmrm0_.log.clear(); return 0;
        case log_tpm0_ino: tpm0_.log.clear(); return 0;
        case faults_ino:
            for (std::string_view line : split_lines(text)) {
                std::string error;
                if (!state_.faults.apply(line, error)) {
                    std::fprintf(stderr, "tavek-swtpm-fuse: faults: %s\n", error.c_str());
                    return EINVAL;
                }
            }
            return 0;
        case mutate_ino:
            for (std::string_view line : split_lines(text)) {
                std::string error;
                if (!state_.mutations.apply(line, error)) {
                    std::fprintf(stderr, "tavek-swtpm-fuse: mutate: %s\n", error.c_str());
                    return EINVAL;
                }
            }
            return 0;
        case spread_ino:
            for (std::string_view line : split_lines(text)) {
                std::string error;
                if (!state_.spread.apply(line, error)) {
                    std::fprintf(stderr, "tavek-swtpm-fuse: spread: %s\n", error.c_str());
                    return EINVAL;
                }
            }
            return 0;
        case forge_ino:
            for (std::string_view line : split_lines(text)) {
                auto words = split_words(line);
                if (words.size() == 2 && words[0] == "private-size") {
                    state_.forge.private_size =
                        static_cast<std::uint16_t>(std::stoul(std::string(words[1]), nullptr, 0));
                } else if (words.size() == 1 && words[0] == "clear") {
                    state_.forge.private_size.reset();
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
                if (words.size() != 1 || !state_.profiles.warnings.apply(words[0], error)) {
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
        if (flushed) {
            *flushed += forget_space_objects();
        }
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

}  // namespace tavek::swtpm
