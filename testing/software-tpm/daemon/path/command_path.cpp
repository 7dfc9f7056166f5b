// SPDX-License-Identifier: Apache-2.0
#include "path/command_path.hpp"

#include <cerrno>
#include <ctime>

namespace tavek::swtpm {
namespace {

// Largest command the kernel's TPM device takes (TPM_BUFSIZE).
constexpr size_t max_command_size = 4096;

// The kernel device's rules for a write: the file's owner, a response not
// yet read, the size of a command and its header. 0 if the write is taken.
int node_refusal(const Exchange& x) {
    if (!x.file) {
        return EBADF;
    }
    // The kernel device refuses a new command while the last response has
    // not been read at all; a response read in part is dropped.
    if (!x.file->response_read) {
        return EBUSY;
    }
    if (x.command.size() > max_command_size) {
        return E2BIG;
    }
    if (!x.view || x.view->header.size != x.command.size()) {
        return EINVAL;
    }
    return 0;
}

}  // namespace

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

const Note* Exchange::noted(std::string_view stage) const {
    for (const Note& n : notes_) {
        if (n.stage == stage) {
            return &n;
        }
    }
    return nullptr;
}

void Exchange::note(std::string stage, std::string field, bool shows_tpm_answer) {
    for (Note& n : notes_) {
        if (n.stage == stage) {
            n = {std::move(stage), std::move(field), shows_tpm_answer};
            return;
        }
    }
    notes_.push_back({std::move(stage), std::move(field), shows_tpm_answer});
}

void Exchange::rewind(const Mark& m) {
    rewritten_ = m.rewritten;
    notes_.resize(m.notes);
    response_.reset();
    from_tpm_ = false;
    tpm_view_.reset();
}

void CommandPath::run(Exchange& x) {
    if (x.command.size() <= max_command_size) {
        x.view = parse_command(x.command);
    }
    x.file = x.node.file(x.fh);
    x.refusal = node_refusal(x);
    if (x.refusal != 0) {
        return;
    }
    x.command_code = x.view->header.code;
    x.arrived = monotonic_ns();
    x.seq = ++taken_;
    pass(stages_, x);
}

void CommandPath::pass(std::span<const std::unique_ptr<Stage>> stages, Exchange& x) {
    size_t answered = 0;
    for (; answered < stages.size(); ++answered) {
        stages[answered]->on_command(x);
        if (x.refusal != 0) {
            return;
        }
        if (x.response()) {
            break;
        }
    }
    if (!x.response()) {
        x.refusal = EIO;  // a path without the TPM's stage
        return;
    }
    // The stage that answered does not see its own answer; one that
    // refuses the write on the way back ends it there.
    for (size_t i = answered; i-- > 0 && x.refusal == 0;) {
        stages[i]->on_answer(x);
    }
}

void CommandPath::close(OpenFile& file) { close(stages_, file); }

void CommandPath::close(std::span<const std::unique_ptr<Stage>> stages, OpenFile& file) {
    for (const std::unique_ptr<Stage>& stage : stages) {
        stage->on_close(file);
    }
}

}  // namespace tavek::swtpm
