// SPDX-License-Identifier: Apache-2.0
// The path of a command through the daemon: a list of stages, each with one
// job, that the command passes in order on its way to the TPM and its answer
// in reverse order on the way back.
//
// Any stage may answer in the TPM's place; then the stages after it never
// see the command, and only those before it see the answer. The TPM's own
// stage is last and always answers (or refuses the write). On the way back a
// stage may change the answer or replace it; the first that replaces the
// TPM's answer decides, and the later ones leave it alone (they see that
// from_tpm is false). The wire log records which stage decided in the fields
// that stage owns: fault=, profile=, mutation=.
#pragma once

#include "device_node.hpp"
#include "faults.hpp"
#include "mutate.hpp"
#include "wire.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tavek::swtpm {

std::uint64_t monotonic_ns();

// One command on its way through the stages, and its answer.
struct Exchange {
    Exchange(DeviceNode& n, std::uint64_t file, std::span<const std::uint8_t> bytes)
        : node(n), fh(file), command(bytes) {}

    DeviceNode& node;
    std::uint64_t fh;                       // the file the client wrote to
    std::span<const std::uint8_t> command;  // as the client wrote it
    std::vector<std::uint8_t> to_tpm;       // what the TPM gets instead, if a stage rewrote it
    std::uint32_t command_code = 0;         // once the node's rules have checked the header
    std::uint64_t seq = 0;                  // logged nodes: order of arrival across them
    std::uint64_t arrived = 0;

    int refusal = 0;  // an errno for the client's write: the command goes no further
    std::optional<std::vector<std::uint8_t>> response;
    bool from_tpm = false;  // the response is the TPM's answer, as no stage has replaced it

    // What the wire log records of the stages that decided.
    std::optional<Fault> fault;
    const char* profile = nullptr;  // the hardware profile that answered in the TPM's place
    std::optional<Mutation> mutation;
    std::optional<ResponseView> tpm_view;  // the TPM's answer, once a stage replaced it

    // A stage answers in the TPM's place.
    void answer(std::vector<std::uint8_t> bytes) {
        response = std::move(bytes);
        from_tpm = false;
    }
    // A stage replaces the TPM's answer; what the TPM said is kept for the log.
    void replace(std::vector<std::uint8_t> bytes) {
        tpm_view = parse_response(*response, command_code);
        answer(std::move(bytes));
    }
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
};

class CommandPath {
public:
    CommandPath() = default;
    explicit CommandPath(std::vector<std::unique_ptr<Stage>> stages) : stages_(std::move(stages)) {}
    // Afterwards either x.refusal or x.response is set.
    void run(Exchange& x) const;

private:
    std::vector<std::unique_ptr<Stage>> stages_;
};

}  // namespace tavek::swtpm
