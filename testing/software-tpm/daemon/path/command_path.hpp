// SPDX-License-Identifier: Apache-2.0
// The path of a command through the daemon: a list of stages, each with one
// job, that the command passes in order on its way to the TPM and its answer
// in reverse order on the way back.
//
// The path itself takes the write as the kernel's device does (the node's
// rules); a command it takes is parsed once, numbered and stamped with its
// arrival before the first stage sees it. Stages share only the exchange:
// each keeps its own state and leaves its own note for the wire log, and
// none reads another's fields, so a stage can move in the list without
// silently changing another.
//
// Any stage may answer in the TPM's place; then the stages after it never
// see the command, and only those before it see the answer. The TPM's own
// stage is last and always answers (or refuses the write). On the way back a
// stage may change the answer or replace it; the first that replaces the
// TPM's answer decides, and the later ones leave it alone (tpm_answer() is
// null for them).
#pragma once

#include "path/node_record.hpp"
#include "wire.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::swtpm {

std::uint64_t monotonic_ns();

// What a stage leaves for the wire log: its name and its field there
// (`fault=after`, `mutation=rc`, `profile=warn`).
struct Note {
    std::string stage;
    std::string field;
    // The stage replaces the TPM's answer: the log shows what the TPM said.
    bool shows_tpm_answer = false;
};

// One command on its way through the stages, and its answer.
class Exchange {
public:
    Exchange(NodeRecord& n, std::uint64_t handle, std::span<const std::uint8_t> bytes)
        : node(n), fh(handle), command(bytes) {}

    NodeRecord& node;
    const std::uint64_t fh;                       // the file the client wrote to
    const std::span<const std::uint8_t> command;  // as the client wrote it
    OpenFile* file = nullptr;                     // found by the path: the open file of fh

    // Stamped by the path before the first stage.
    std::optional<CommandView> view;  // the command taken apart; null if its header does not parse
    std::uint32_t command_code = 0;   // once the node's rules have checked the header
    std::uint64_t seq = 0;            // order of arrival across the nodes of the path
    std::uint64_t arrived = 0;        // monotonic_ns()

    int refusal = 0;  // an errno for the client's write: the command goes no further

    // Commands the path sent to the TPM for this one besides the command
    // itself (the handle space's swaps), and how often the command was sent
    // again after the TPM asked for that: all of them are on the wire and
    // take the TPM's time.
    std::vector<Swap> swaps;
    unsigned retries = 0;

    // What the TPM gets: the client's command, as the stages so far rewrote it.
    std::span<const std::uint8_t> to_tpm() const {
        return rewritten_ ? std::span<const std::uint8_t>(*rewritten_) : command;
    }
    void rewrite(std::vector<std::uint8_t> bytes) { rewritten_ = std::move(bytes); }

    // A stage answers in the TPM's place.
    void answer(std::vector<std::uint8_t> bytes) {
        response_ = std::move(bytes);
        from_tpm_ = false;
    }
    // The TPM's own stage hands over what the TPM said.
    void tpm_answered(std::vector<std::uint8_t> bytes) {
        tpm_view_ = parse_response(bytes, command_code);
        response_ = std::move(bytes);
        from_tpm_ = true;
    }
    // A stage replaces the TPM's answer; what the TPM said stays in tpm_view().
    void replace(std::vector<std::uint8_t> bytes) { answer(std::move(bytes)); }

    // The answer the client gets so far; null before one.
    const std::vector<std::uint8_t>* response() const { return response_ ? &*response_ : nullptr; }
    // The answer, while it is still the TPM's own (for a stage that changes
    // or replaces only that); null once a stage answered in its place or
    // replaced it.
    std::vector<std::uint8_t>* tpm_answer() { return from_tpm_ ? &*response_ : nullptr; }
    const std::vector<std::uint8_t>* tpm_answer() const { return from_tpm_ ? &*response_ : nullptr; }
    // What the TPM said, taken apart when it said it; null if it was not asked.
    const std::optional<ResponseView>& tpm_view() const { return tpm_view_; }
    std::vector<std::uint8_t> take_response() { return std::move(*response_); }

    // To send a command again: what the stages below a point did to it
    // (rewrites, answer, notes) is undone back to a mark taken there.
    struct Mark {
        std::optional<std::vector<std::uint8_t>> rewritten;
        size_t notes = 0;
    };
    Mark mark() const { return {rewritten_, notes_.size()}; }
    void rewind(const Mark& m);

    // A stage's note; a later one of the same stage replaces it.
    void note(std::string stage, std::string field, bool shows_tpm_answer = false);
    // The note the named stage left, or null.
    const Note* noted(std::string_view stage) const;
    const std::vector<Note>& notes() const { return notes_; }

private:
    std::optional<std::vector<std::uint8_t>> rewritten_;
    std::optional<std::vector<std::uint8_t>> response_;
    bool from_tpm_ = false;
    std::optional<ResponseView> tpm_view_;
    std::vector<Note> notes_;
};

class Stage {
public:
    Stage() = default;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    virtual ~Stage() = default;
    // On the way in: may refuse the write, change what is sent, answer in
    // the TPM's place, or only watch.
    virtual void on_command(Exchange& /*x*/) {}
    // On the way back: may change or replace the answer, or only watch.
    virtual void on_answer(Exchange& /*x*/) {}
    // A file of the node is closed: what the stage keeps of it goes.
    virtual void on_close(OpenFile& /*file*/) {}
};

class CommandPath {
public:
    CommandPath() = default;
    explicit CommandPath(std::vector<std::unique_ptr<Stage>> stages) : stages_(std::move(stages)) {}
    // Afterwards either x.refusal or x.response() is set.
    void run(Exchange& x);
    // Every stage hears of a closed file.
    void close(OpenFile& file);
    static void close(std::span<const std::unique_ptr<Stage>> stages, OpenFile& file);
    // The stages alone, without the node's rules: for a stage that passes
    // a command on to stages of its own.
    static void pass(std::span<const std::unique_ptr<Stage>> stages, Exchange& x);

private:
    std::vector<std::unique_ptr<Stage>> stages_;
    std::uint64_t taken_ = 0;  // commands the node's rules let in
};

}  // namespace tavek::swtpm
