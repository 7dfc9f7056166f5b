// SPDX-License-Identifier: Apache-2.0
#include "backend/transport/device_tcti.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <unistd.h>

#include "backend/fatal.hpp"
#include "backend/transport/tcti_wire.hpp"

namespace tavek {
namespace {

using tcti::be32;
using tcti::header_size;

constexpr std::uint64_t device_magic = 0x7461766b64657674ULL;  // "tavkdevt"
// What a caller that asks only for the size is told to provide: the kernel
// hands the whole answer out in one read, so the size cannot be read first.
constexpr size_t answer_buffer_size = 4096;

enum class State : std::uint8_t { Transmit, Receive, Final };

struct DeviceTcti {
    // Must stay the first member: callers see its address as the context.
    TSS2_TCTI_CONTEXT_COMMON_V2 common{};
    int fd = -1;
    State state = State::Transmit;
};

DeviceTcti* device_of(TSS2_TCTI_CONTEXT* ctx) noexcept {
    if (ctx == nullptr || TSS2_TCTI_MAGIC(ctx) != device_magic) {
        return nullptr;
    }
    return reinterpret_cast<DeviceTcti*>(ctx);
}

TSS2_RC transmit(TSS2_TCTI_CONTEXT* ctx, size_t size, const std::uint8_t* command) {
    if (ctx == nullptr || command == nullptr) {
        return TSS2_TCTI_RC_BAD_REFERENCE;
    }
    DeviceTcti* device = device_of(ctx);
    if (device == nullptr) {
        return TSS2_TCTI_RC_BAD_CONTEXT;
    }
    if (device->state != State::Transmit) {
        return TSS2_TCTI_RC_BAD_SEQUENCE;
    }
    // The kernel takes a command only whole, in one write.
    ssize_t written = 0;
    do {
        written = ::write(device->fd, command, size);
    } while (written < 0 && errno == EINTR);
    if (written < 0 || static_cast<size_t>(written) != size) {
        return TSS2_TCTI_RC_IO_ERROR;
    }
    device->state = State::Receive;
    return TSS2_RC_SUCCESS;
}

TSS2_RC receive(TSS2_TCTI_CONTEXT* ctx, size_t* size, std::uint8_t* response, std::int32_t timeout) {
    if (ctx == nullptr || size == nullptr) {
        return TSS2_TCTI_RC_BAD_REFERENCE;
    }
    DeviceTcti* device = device_of(ctx);
    if (device == nullptr) {
        return TSS2_TCTI_RC_BAD_CONTEXT;
    }
    if (device->state != State::Receive) {
        return TSS2_TCTI_RC_BAD_SEQUENCE;
    }
    if (response == nullptr) {
        *size = answer_buffer_size;
        return TSS2_RC_SUCCESS;
    }
    pollfd wait{.fd = device->fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&wait, 1, timeout);
    if (ready < 0) {
        return TSS2_TCTI_RC_IO_ERROR;  // the answer is still due
    }
    if (ready == 0) {
        return TSS2_TCTI_RC_TRY_AGAIN;
    }
    ssize_t got = 0;
    if (wait.revents == POLLIN) {
        do {
            got = ::read(device->fd, response, *size);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            return TSS2_TCTI_RC_IO_ERROR;  // the answer is still due
        }
    }
    // From here on the answer is taken, whatever it holds: the next command
    // may go out.
    device->state = State::Transmit;
    if (got == 0) {
        return TSS2_TCTI_RC_NO_CONNECTION;  // hung up, or an empty answer
    }
    if (static_cast<size_t>(got) < header_size) {
        return TSS2_TCTI_RC_GENERAL_FAILURE;
    }
    const size_t announced = be32(response + 2);
    const size_t buffer = *size;
    *size = static_cast<size_t>(got);
    // A longer answer than the buffer held was cut by the read.
    return buffer < announced ? TSS2_TCTI_RC_GENERAL_FAILURE : TSS2_RC_SUCCESS;
}

void finalize(TSS2_TCTI_CONTEXT* ctx) {
    DeviceTcti* device = device_of(ctx);
    if (device == nullptr) {
        return;
    }
    if (device->fd >= 0) {
        (void)::close(device->fd);
        device->fd = -1;
    }
    device->state = State::Final;
}

// The kernel offers no way to cancel a command or to choose a locality.
TSS2_RC cancel(TSS2_TCTI_CONTEXT*) { return TSS2_TCTI_RC_NOT_IMPLEMENTED; }

TSS2_RC set_locality(TSS2_TCTI_CONTEXT*, std::uint8_t) { return TSS2_TCTI_RC_NOT_IMPLEMENTED; }

TSS2_RC make_sticky(TSS2_TCTI_CONTEXT*, TPM2_HANDLE*, std::uint8_t) { return TSS2_TCTI_RC_NOT_IMPLEMENTED; }

TSS2_RC get_poll_handles(TSS2_TCTI_CONTEXT* ctx, TSS2_TCTI_POLL_HANDLE* handles, size_t* count) {
    DeviceTcti* device = device_of(ctx);
    if (device == nullptr || count == nullptr) {
        return TSS2_TCTI_RC_BAD_REFERENCE;
    }
    if (handles != nullptr && *count < 1) {
        return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
    }
    *count = 1;
    if (handles != nullptr) {
        handles->fd = device->fd;
        handles->events = POLLIN | POLLOUT;
    }
    return TSS2_RC_SUCCESS;
}

}  // namespace

TSS2_RC open_device_tcti(const char* node, TSS2_TCTI_CONTEXT** out, int* open_errno) noexcept {
    if (open_errno != nullptr) {
        *open_errno = 0;
    }
    if (out == nullptr) {
        return TSS2_TCTI_RC_BAD_REFERENCE;
    }
    *out = nullptr;
    // Non-blocking, so that the kernel queues a command at write and the
    // wait for its answer is the poll's, with the caller's timeout; a
    // blocking write would wait for the TPM inside write itself.
    const int fd = ::open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (open_errno != nullptr) {
            *open_errno = errno;
        }
        return TSS2_TCTI_RC_IO_ERROR;
    }
    auto* device = new (std::nothrow) DeviceTcti;
    if (device == nullptr) {
        fatal("out of memory");
    }
    device->fd = fd;
    tcti::fill_common(device->common, device_magic,
                      {&transmit, &receive, &finalize, &cancel, &get_poll_handles, &set_locality, &make_sticky});
    *out = reinterpret_cast<TSS2_TCTI_CONTEXT*>(device);
    return TSS2_RC_SUCCESS;
}

void close_device_tcti(TSS2_TCTI_CONTEXT* tcti) noexcept {
    DeviceTcti* device = device_of(tcti);
    if (device == nullptr) {
        return;
    }
    finalize(tcti);
    delete device;
}

}  // namespace tavek
