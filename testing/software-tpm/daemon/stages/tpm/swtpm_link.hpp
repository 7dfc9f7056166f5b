// SPDX-License-Identifier: Apache-2.0
// The daemon's private line to swtpm: a socket pair, one end handed to a
// swtpm child in chardev mode, so no socket file or port exists and the TPM
// goes away with the daemon.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavek::swtpm {

class SwtpmLink {
public:
    SwtpmLink() = default;
    SwtpmLink(const SwtpmLink&) = delete;
    SwtpmLink& operator=(const SwtpmLink&) = delete;
    ~SwtpmLink();

    // Starts "swtpm chardev" on the state directory; swtpm does the
    // TPM2_Startup(CLEAR) itself.
    bool start(const std::string& swtpm, const std::string& state_dir, const std::string& log_file, std::string& error);

    // How long an answer may take; past it the command fails (ETIME). The
    // default is longer than any command takes on swtpm (RSA key generation
    // included), short enough that a hung TPM fails a test instead of its
    // timeout.
    void set_response_timeout(int ms) { timeout_ms_ = ms; }

    // One command, one response. A command swtpm does not answer in time
    // fails, and its answer, should it still come, is read and dropped
    // before the next command is sent: swtpm answers in order, so the
    // count of answers owed keeps every answer with its own command.
    struct Failure {
        int error = EIO;  // for the client's write: ETIME for a timeout, EIO otherwise
        std::string text;
    };
    std::expected<std::vector<std::uint8_t>, Failure> transact(std::span<const std::uint8_t> command);

    // TPM2_Shutdown(CLEAR), then closes the line and waits for swtpm to end.
    void stop();

private:
    std::expected<std::vector<std::uint8_t>, Failure> receive();
    bool drain_late_answers(Failure& failure);

    int fd_ = -1;
    int timeout_ms_ = 60'000;
    unsigned owed_ = 0;  // answers to commands given up on
    pid_t pid_ = -1;
};

// swtpm as the last stage of a path: it always answers, or refuses the
// write with the link's error.
class Stage;
class StageModule;
std::unique_ptr<Stage> tpm_stage(SwtpmLink& tpm);
std::unique_ptr<StageModule> tpm_module();

}  // namespace tavek::swtpm
