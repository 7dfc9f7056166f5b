// SPDX-License-Identifier: Apache-2.0
#include "loaded_handles.hpp"

#include <fcntl.h>
#include <poll.h>
#include <tss2/tss2_tpm2_types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>

#include "backend/transport/raw_commands.hpp"

namespace tavek::host {
namespace {

// Asks a TPM, in raw command bytes written to a device node, how many transient objects and
// sessions it holds, and puts the counts into words. count_loaded opens the node once and has
// count_from send one query per handle range over that descriptor, the answer to the first being
// read before the second goes out. A failure in either query makes the whole result nullopt, so a
// caller never gets half a count.
constexpr int answer_wait_ms = 10000;

// The number of handles listed from `first` on, through an open node.
std::optional<unsigned> count_from(int fd, TPM2_HANDLE first) {
    const raw::GetCapabilityCommand command = raw::get_handles(first);
    if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
        return std::nullopt;
    }
    // The wait is bounded to 10 seconds so that a silent device cannot hang the caller in read();
    // a timeout makes poll return 0 and ends in nullopt.
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&wait, 1, answer_wait_ms) != 1) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 4096> answer{};
    ssize_t got = 0;
    do {
        got = ::read(fd, answer.data(), answer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> bytes(answer.data(), static_cast<size_t>(got));
    raw::Capability listed;
    // The order matters: an error answer carries no capability data to unmarshal, and `data.data`
    // is a union whose `handles` member may be read only once the tag says TPM2_CAP_HANDLES.
    if (raw::answer_code(bytes) != TPM2_RC_SUCCESS || raw::unmarshal_capability(bytes, listed) != TSS2_RC_SUCCESS ||
        listed.data.capability != TPM2_CAP_HANDLES) {
        return std::nullopt;
    }
    return listed.data.data.handles.count;
}

std::string counted(unsigned n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::optional<LoadedHandles> count_loaded(const char* node) {
    const int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    const std::optional<unsigned> objects = count_from(fd, TPM2_TRANSIENT_FIRST);
    // The second query is skipped when the first failed, and there is no early return here, so the
    // descriptor is closed on both paths.
    const std::optional<unsigned> sessions = objects ? count_from(fd, TPM2_LOADED_SESSION_FIRST) : std::nullopt;
    ::close(fd);
    if (!objects || !sessions) {
        return std::nullopt;
    }
    return LoadedHandles{*objects, *sessions};
}

std::string describe_loaded(const LoadedHandles& loaded) {
    return counted(loaded.objects, "transient object", "transient objects") + " and " +
           counted(loaded.sessions, "session", "sessions") + " loaded";
}

}  // namespace tavek::host
