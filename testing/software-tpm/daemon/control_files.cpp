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

// Builds the whole text at open and files it under a fresh handle, from which control_read serves
// slices. A reader taking the file in parts thus sees one state, even if the log or a table
// changes in between.
void HarnessFs::control_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (!find_entry(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fi->fh = next_fh_++;
    // Bypasses the page cache, so reads come to control_read and end where the snapshot does,
    // whatever size the file's attributes give.
    fi->direct_io = 1;
    // O_ACCMODE isolates the access bits, so a read-write open gets a snapshot as well. A
    // write-only open skips the work, which for the census means asking the TPM, and a read on its
    // handle gets EBADF.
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

// Adds the refusal kept by control_write after the file's own text; if that text cannot be made,
// the open fails with err and no snapshot is stored.
bool HarnessFs::control_text(fuse_ino_t ino, std::string& text, int& err) {
    if (!state_text(ino, text, err)) {
        return false;
    }
    if (auto refused = refusals_.find(ino); refused != refusals_.end()) {
        text += refused->second;
    }
    return true;
}

bool HarnessFs::state_text(fuse_ino_t ino, std::string& text, int& err) {
    switch (ino) {
        case log_tpmrm0_ino: text = tpmrm0_.log; return true;
        case log_tpm0_ino: text = tpm0_.log; return true;
        case faults_ino: text = state_.faults.text(); return true;
        case mutate_ino: text = state_.mutations.text(); return true;
        case spread_ino: text = state_.spread.text(); return true;
        case actions_ino: text = last_action_; return true;
        case warnings_ino: text = state_.profiles.warnings.text(); return true;
        case forge_ino:
            // An armed size of 0 still shows, since the test is whether the optional holds a
            // value. The armed line comes before what `forged` has gathered.
            text =
                (state_.forge.private_size ? "armed private-size=" + std::to_string(*state_.forge.private_size) + "\n"
                                           : "") +
                state_.forge.forged;
            return true;
        case nodes_ino:
            // Appends one line per node, so it relies on the caller passing an empty string, as
            // control_open does.
            for (const DeviceNode* n : {&tpmrm0_, &tpm0_}) {
                text += "node=" + n->name + " opens=" + std::to_string(n->opens) +
                        " denied=" + std::to_string(n->denied_opens) + " waiting=" + std::to_string(n->waiters.size()) +
                        " open=" + std::to_string(n->files.size()) + " commands=" + std::to_string(n->commands) +
                        " busy=" + std::to_string(n->busy_opens) + "\n";
            }
            return true;
        // The census is taken from the TPM at each open for reading, so it can fail. The opener
        // gets only EIO; the reason goes to stderr.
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
    // A negative offset is clamped before the cast, which would turn it into a huge position.
    auto pos = static_cast<size_t>(std::max<off_t>(off, 0));
    if (pos >= text.size()) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    // Sends at most what is left: with a 10-byte snapshot, 4 bytes asked for at offset 8 give 2.
    fuse_reply_buf(req, text.data() + pos, std::min(size, text.size() - pos));
}

namespace {

// Applies each line to a table: empty, or why the first line it refused was refused.
template <class Table>
std::string apply_lines(Table& table, std::string_view text) {
    // Lines ahead of the refused one have already been applied and are not undone here; those
    // after it are never tried.
    for (std::string_view line : split_lines(text)) {
        std::string error;
        if (!table.apply(line, error)) {
            return error;
        }
    }
    return {};
}

}  // namespace

int HarnessFs::control_write(fuse_ino_t ino, std::string_view text) {
    std::string error;
    // The table branches report failure only through `error` and leave this default as their
    // errno; the actions branch overwrites it with run_action's result.
    int err = EINVAL;
    switch (ino) {
        // Any write to a log file empties it, whatever the text says, and returns before the
        // refusal handling below.
        case log_tpmrm0_ino: tpmrm0_.log.clear(); return 0;
        case log_tpm0_ino: tpm0_.log.clear(); return 0;
        case faults_ino: error = apply_lines(state_.faults, text); break;
        case mutate_ino: error = apply_lines(state_.mutations, text); break;
        case spread_ino: error = apply_lines(state_.spread, text); break;
        case forge_ino: error = apply_forge(text); break;
        case actions_ino:
            for (std::string_view line : split_lines(text)) {
                err = run_action(line, error);
                // A failed action stops the rest, so in "da-reset" followed by "flush-all" the
                // flush runs only if the reset succeeded.
                if (err != 0) {
                    break;
                }
            }
            break;
        case warnings_ino:
            for (std::string_view line : split_lines(text)) {
                auto words = split_words(line);
                if (words.empty()) {
                    continue;
                }
                if (words.size() != 1) {
                    // The break leaves only the loop; the non-empty error then makes the write
                    // count as refused after the switch.
                    error = "one setting per line";
                    break;
                }
                if (!state_.profiles.warnings.apply(words[0], error)) {
                    break;
                }
            }
            break;
        default: return EACCES;
    }
    // What a write was refused for is the file's last line until the next
    // write it takes, so that whoever wrote can read why.
    const Entry* entry = find_entry(ino);
    // The error text, not err, decides the outcome: the table branches arrive here with err still
    // EINVAL even when all lines were taken. A write of blank lines alone also counts as taken and
    // drops the old refusal.
    if (error.empty()) {
        refusals_.erase(ino);
        return 0;
    }
    std::fprintf(stderr, "tavek-swtpm-fuse: %s: %s\n", entry->name, error.c_str());
    refusals_[ino] = "refused: " + error + "\n";
    // Keeps a refused write from ever returning 0, which would tell the writer it succeeded.
    return err != 0 ? err : EINVAL;
}

std::string HarnessFs::apply_forge(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        auto words = split_words(line);
        if (words.empty()) {
            continue;
        }
        if (words.size() == 2 && words[0] == "private-size") {
            // The upper bound of 0xffff makes the cast to 16 bits below lossless.
            auto size = parse_number(words[1], "private-size", 0, 0xffff);
            if (!size) {
                return size.error();
            }
            state_.forge.private_size = static_cast<std::uint16_t>(*size);
        } else if (words.size() == 1 && words[0] == "clear") {
            // Disarms the size only; the `forged` text stays and is still shown by a read.
            state_.forge.private_size.reset();
        } else {
            return "expected 'private-size N' or 'clear'";
        }
    }
    return {};
}

// Runs one action and returns 0 or an errno, with `error` set on each failure. A blank line or an
// unknown action leaves last_action_ as it was.
int HarnessFs::run_action(std::string_view line, std::string& error) {
    auto words = split_words(line);
    if (words.empty()) {
        return 0;
    }
    if (words.size() == 1 && words[0] == "da-reset") {
        auto rc = reset_lockout(tpm_);
        // Recorded before the result is judged, so the actions file also shows failed attempts:
        // "rc=0x00000000" for success, "rc=-" when no answer came.
        last_action_ = "da-reset rc=" + (rc ? hex32(*rc) : std::string("-")) + "\n";
        if (rc && *rc == 0) {
            return 0;
        }
        error = rc ? "da-reset: the TPM answered " + hex32(*rc) : "da-reset: no answer from swtpm";
        return EIO;
    }
    if (words.size() == 1 && words[0] == "flush-all") {
        std::string flush_error;
        auto flushed = flush_everything(tpm_, flush_error);
        // The count returned by forget_space_objects joins the same total, but only when the flush
        // itself gave a count to add to.
        if (flushed) {
            *flushed += forget_space_objects();
        }
        last_action_ = "flush-all flushed=" + (flushed ? std::to_string(*flushed) : std::string("-")) +
                       (flush_error.empty() ? "" : " error=" + flush_error) + "\n";
        // A count can come together with an error. Both then appear in last_action_, as in
        // "flushed=2 error=...", and the write still fails with EIO.
        if (flushed && flush_error.empty()) {
            return 0;
        }
        error = "flush-all: " + flush_error;
        return EIO;
    }
    error = "expected 'da-reset' or 'flush-all'";
    return EINVAL;
}

}  // namespace tavek::swtpm
