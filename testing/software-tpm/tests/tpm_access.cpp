// SPDX-License-Identifier: Apache-2.0
#include "tpm_access.hpp"

#include <tss2/tss2_tctildr.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/tcti_loader.hpp"

namespace tavek::swtpm::test {

using tavek::testing::initialize_tcti_loader;

// Reaches a TPM device node in two ways and builds what the tests send through it. EsysConnection
// puts ESAPI on top of a device TCTI, so the library builds and parses the messages; RawDevice
// moves plain bytes through the file, with helpers that lay out a command and pick the code out of
// a response. Both classes own what they open and release it in their destructors. Most failures
// throw std::runtime_error, but RawDevice::write and tcti_open_result return the error so that a
// test can check it.
EsysConnection::EsysConnection(const std::string& path) {
    std::string conf = "device:" + path;
    TSS2_RC rc = initialize_tcti_loader(conf.c_str(), &tcti_);
    if (rc != TSS2_RC_SUCCESS) {
        throw std::runtime_error("cannot open " + conf);
    }
    rc = Esys_Initialize(&ctx_, tcti_, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
        // The destructor does not run when a constructor throws, so the TCTI context has to be
        // released here.
        Tss2_TctiLdr_Finalize(&tcti_);
        throw std::runtime_error("Esys_Initialize failed on " + conf);
    }
}

EsysConnection::~EsysConnection() { close(); }

void EsysConnection::close() {
    // ESAPI works through the TCTI context, so its own context has to go first. Both finalize
    // calls set their pointer to null, so a second close, such as the destructor's after an
    // explicit one, does nothing.
    if (ctx_) {
        Esys_Finalize(&ctx_);
    }
    if (tcti_) {
        Tss2_TctiLdr_Finalize(&tcti_);
    }
}

std::uint32_t tcti_open_result(const std::string& path) {
    std::string conf = "device:" + path;
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    TSS2_RC rc = initialize_tcti_loader(conf.c_str(), &tcti);
    if (rc == TSS2_RC_SUCCESS) {
        Tss2_TctiLdr_Finalize(&tcti);
    }
    return rc;
}

RawDevice::RawDevice(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
}

RawDevice::~RawDevice() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

long RawDevice::write(std::span<const std::uint8_t> bytes) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    // A write refused with EBUSY, for example, comes back as -EBUSY.
    return n < 0 ? -errno : static_cast<long>(n);
}

std::vector<std::uint8_t> RawDevice::read(size_t n) {
    std::vector<std::uint8_t> buf(n);
    ssize_t got = ::read(fd_, buf.data(), n);
    if (got < 0) {
        throw std::runtime_error(std::string("read: ") + std::strerror(errno));
    }
    // Zero bytes give an empty vector, not an error. A negative count has to be caught before this
    // cast, which would turn it into a huge size.
    buf.resize(static_cast<size_t>(got));
    return buf;
}

short RawDevice::poll_now() {
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0) {
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    return p.revents;
}

std::vector<std::uint8_t> RawDevice::transact(std::span<const std::uint8_t> command) {
    // A refused write gives a negative number and a short one a smaller number, so both fail this
    // comparison.
    if (write(command) != static_cast<long>(command.size())) {
        throw std::runtime_error("write refused");
    }
    // Nothing polls between the write and this single read, and at most 4096 bytes of the response
    // are returned.
    return read(4096);
}

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Highest byte first, as the TPM expects: 0x17B becomes 00 00 01 7B.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

std::vector<std::uint8_t> command(std::uint32_t code, const std::vector<std::uint8_t>& params) {
    std::vector<std::uint8_t> out;
    out.reserve(10 + params.size());
    out.push_back(0x80);
    out.push_back(0x01);
    // The size counts the header too, so GetRandom with its 2 parameter bytes gives 12.
    put_u32(out, static_cast<std::uint32_t>(10 + params.size()));
    put_u32(out, code);
    for (std::uint8_t b : params) {
        out.push_back(b);
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> get_random_command(std::uint16_t bytes) {
    return command(TPM2_CC_GetRandom, {static_cast<std::uint8_t>(bytes >> 8), static_cast<std::uint8_t>(bytes)});
}

std::vector<std::uint8_t> flush_context_command(std::uint32_t handle) {
    return command(TPM2_CC_FlushContext,
                   {static_cast<std::uint8_t>(handle >> 24), static_cast<std::uint8_t>(handle >> 16),
                    static_cast<std::uint8_t>(handle >> 8), static_cast<std::uint8_t>(handle)});
}

std::uint32_t response_code(std::span<const std::uint8_t> response) {
    // The code sits in bytes 6 to 9, so a response shorter than the header, an empty one included,
    // has none to return.
    if (response.size() < 10) {
        throw std::runtime_error("short response");
    }
    return (std::uint32_t{response[6]} << 24) | (std::uint32_t{response[7]} << 16) | (std::uint32_t{response[8]} << 8) |
           std::uint32_t{response[9]};
}

TPM2B_PUBLIC storage_key_template() {
    TPM2B_PUBLIC in_public{};
    in_public.publicArea.type = TPM2_ALG_ECC;
    in_public.publicArea.nameAlg = TPM2_ALG_SHA256;
    in_public.publicArea.objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM |
                                            TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                            TPMA_OBJECT_USERWITHAUTH;
    auto& ecc = in_public.publicArea.parameters.eccDetail;
    // A restricted decryption key protects its children with a symmetric cipher, so one must be
    // named here, while the asymmetric scheme has to be null.
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    return in_public;
}

ESYS_TR create_primary(ESYS_CONTEXT* ctx, TSS2_RC* rc_out) {
    TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_PUBLIC in_public = storage_key_template();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    ESYS_TR handle = ESYS_TR_NONE;
    TSS2_RC rc = Esys_CreatePrimary(ctx, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                    &in_public, &outside, &pcrs, &handle, nullptr, nullptr, nullptr, nullptr);
    if (rc_out) {
        *rc_out = rc;
    }
    // A caller that passes rc_out has to check it before using the handle; without it, a failure
    // throws.
    if (rc != TSS2_RC_SUCCESS && !rc_out) {
        throw std::runtime_error("Esys_CreatePrimary failed");
    }
    return handle;
}

}  // namespace tavek::swtpm::test
