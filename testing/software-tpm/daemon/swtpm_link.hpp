// SPDX-License-Identifier: Apache-2.0
// The daemon's private line to swtpm: a socket pair, one end handed to a
// swtpm child in chardev mode, so no socket file or port exists and the TPM
// goes away with the daemon.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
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

    // One command, one response. nullopt when swtpm is gone or stalls.
    std::optional<std::vector<std::uint8_t>> transact(std::span<const std::uint8_t> command);

    // TPM2_Shutdown(CLEAR), then closes the line and waits for swtpm to end.
    void stop();

private:
    int fd_ = -1;
    pid_t pid_ = -1;
};

}  // namespace tavek::swtpm
