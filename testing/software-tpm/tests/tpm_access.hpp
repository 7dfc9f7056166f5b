// SPDX-License-Identifier: Apache-2.0
// Ways for the harness's own tests to talk to a device node: ESAPI over the
// device TCTI (as the plug-in does) and the bare file (to see the device's
// own behaviour).
#pragma once

#include <tss2/tss2_esys.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavek::swtpm::test {

// An ESAPI context on "device:<path>"; throws if it cannot be opened.
class EsysConnection {
public:
    explicit EsysConnection(const std::string& path);
    ~EsysConnection();
    EsysConnection(const EsysConnection&) = delete;
    EsysConnection& operator=(const EsysConnection&) = delete;

    ESYS_CONTEXT* get() const { return ctx_; }
    // Ends the connection without flushing anything.
    void close();

private:
    TSS2_TCTI_CONTEXT* tcti_ = nullptr;
    ESYS_CONTEXT* ctx_ = nullptr;
};

// TSS2_RC of the TCTI loader for "device:<path>" (0 if it opened).
std::uint32_t tcti_open_result(const std::string& path);

// The file itself, opened as the device TCTI opens it (O_RDWR|O_NONBLOCK).
class RawDevice {
public:
    explicit RawDevice(const std::string& path);
    ~RawDevice();
    RawDevice(const RawDevice&) = delete;
    RawDevice& operator=(const RawDevice&) = delete;

    int fd() const { return fd_; }
    // write(2) of the whole buffer: bytes written, or -errno.
    long write(std::span<const std::uint8_t> bytes);
    // One read(2) of at most n bytes.
    std::vector<std::uint8_t> read(size_t n);
    // poll(2) without waiting: the revents for POLLIN|POLLOUT.
    short poll_now();
    // A whole command and its whole response.
    std::vector<std::uint8_t> transact(std::span<const std::uint8_t> command);

private:
    int fd_ = -1;
};

std::vector<std::uint8_t> get_random_command(std::uint16_t bytes);
std::vector<std::uint8_t> flush_context_command(std::uint32_t handle);
std::uint32_t response_code(std::span<const std::uint8_t> response);

// A restricted ECC P-256 decryption key template, as storage primaries use.
TPM2B_PUBLIC storage_key_template();

// A primary ECC key under the owner hierarchy, left loaded.
ESYS_TR create_primary(ESYS_CONTEXT* ctx, TSS2_RC* rc = nullptr);

}  // namespace tavek::swtpm::test
