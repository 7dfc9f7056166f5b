// SPDX-License-Identifier: Apache-2.0
#include "loaded_handles.hpp"

#include <fcntl.h>
#include <poll.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tpm2_types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace tavek::host {
namespace {

constexpr int answer_wait_ms = 10000;

void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
}

// The number of handles listed from `first` on, through an open node.
std::optional<unsigned> count_from(int fd, TPM2_HANDLE first) {
    std::array<std::uint8_t, 22> command = {0x80, 0x01};  // TPM2_ST_NO_SESSIONS
    put_be32(command.data() + 2, command.size());
    put_be32(command.data() + 6, TPM2_CC_GetCapability);
    put_be32(command.data() + 10, TPM2_CAP_HANDLES);
    put_be32(command.data() + 14, first);
    put_be32(command.data() + 18, TPM2_MAX_CAP_HANDLES);
    if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
        return std::nullopt;
    }
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&wait, 1, answer_wait_ms) != 1) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 4096> answer{};
    ssize_t got = 0;
    do {
        got = ::read(fd, answer.data(), answer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 10) {
        return std::nullopt;
    }
    size_t offset = 0;
    TPM2_ST tag = 0;
    UINT32 size = 0;
    TPM2_RC rc = 0;
    TPMI_YES_NO more = 0;
    TPMS_CAPABILITY_DATA data{};
    const auto length = static_cast<size_t>(got);
    if (Tss2_MU_TPM2_ST_Unmarshal(answer.data(), length, &offset, &tag) != TSS2_RC_SUCCESS ||
        Tss2_MU_UINT32_Unmarshal(answer.data(), length, &offset, &size) != TSS2_RC_SUCCESS ||
        Tss2_MU_UINT32_Unmarshal(answer.data(), length, &offset, &rc) != TSS2_RC_SUCCESS || size != length ||
        rc != TPM2_RC_SUCCESS || Tss2_MU_BYTE_Unmarshal(answer.data(), length, &offset, &more) != TSS2_RC_SUCCESS ||
        Tss2_MU_TPMS_CAPABILITY_DATA_Unmarshal(answer.data(), length, &offset, &data) != TSS2_RC_SUCCESS ||
        data.capability != TPM2_CAP_HANDLES) {
        return std::nullopt;
    }
    return data.data.handles.count;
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
