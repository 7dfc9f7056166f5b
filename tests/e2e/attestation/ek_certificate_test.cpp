// SPDX-License-Identifier: Apache-2.0
// tavek_tpm_ek_certificate against the software TPM, whose NV index
// 0x01C0000A the harness provisions (size, presence and owner authorization
// vary per registered run, see CMakeLists.txt).
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <tss2/tss2_tpm2_types.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "backend/openssl_ptr.hpp"
#include "backend/rc_text.hpp"
#include "e2e_checks.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

const std::string prefix = "tavek_tpm_ek_certificate: ";

// The largest read the plug-in may ask for on the TPM this run has: the
// TPM's NV buffer where it reports a usable one below 1024, else 1024. The
// harness says which NV buffer it plays (TAVEK_SWTPM_NV_BUFFER: a size,
// "zero", "missing", "query-fails", "wrong-capability"; unset: swtpm's own,
// 1024).
std::size_t chunk_limit() {
    const char* profile = std::getenv("TAVEK_SWTPM_NV_BUFFER");
    if (profile == nullptr || !std::isdigit(static_cast<unsigned char>(profile[0]))) {
        return 1024;
    }
    return std::min<std::size_t>(1024, std::strtoul(profile, nullptr, 10));
}

PkeyPtr provisioned_ek() {
    const std::string pem = swtpm::ek_public_pem();
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// What a reader of `size` bytes must send: two NV_ReadPublic (the first from
// Esys_TR_FromTPMPublic), the NV buffer query, then one session, read and
// flush per chunk.
struct Chunk {
    std::uint16_t offset, size;
};
std::vector<Chunk> chunks_of(std::size_t size) {
    std::vector<Chunk> chunks;
    const std::size_t limit = chunk_limit();
    for (std::size_t at = 0; at < size; at += limit) {
        chunks.push_back({static_cast<std::uint16_t>(at), static_cast<std::uint16_t>(std::min(limit, size - at))});
    }
    return chunks;
}

using EkCertificateTest = TpmTest;

TEST_F(EkCertificateTest, IsTheWholeNvAreaAsProvisioned) {
    Call call = ek_certificate();
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_TRUE(call.events.empty());
    const Bytes nv = swtpm::ek_nv_contents();
    EXPECT_EQ(call.bytes.size(), nv.size());
    EXPECT_EQ(call.bytes, nv);

    // The area is the certificate and, when larger, 0xFF padding, which the
    // result keeps.
    const Bytes der = swtpm::ek_certificate();
    if (nv.size() >= der.size()) {
        EXPECT_TRUE(std::equal(der.begin(), der.end(), call.bytes.begin()));
        EXPECT_TRUE(std::all_of(call.bytes.begin() + static_cast<std::ptrdiff_t>(der.size()), call.bytes.end(),
                                [](std::uint8_t b) { return b == 0xFF; }));
    }
}

TEST_F(EkCertificateTest, ParsesAsX509CertificateOfTheProvisionedEk) {
    Call call = ek_certificate();
    ASSERT_TRUE(call.ok()) << call.error();
    const std::uint8_t* at = call.bytes.data();
    X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(call.bytes.size())));
    ASSERT_TRUE(cert) << "not a DER X.509 certificate";
    EXPECT_EQ(static_cast<std::size_t>(at - call.bytes.data()), swtpm::ek_certificate().size());

    EVP_PKEY* subject_key = X509_get0_pubkey(cert.get());
    ASSERT_NE(subject_key, nullptr);
    char group[32] = {};
    ASSERT_EQ(EVP_PKEY_get_group_name(subject_key, group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    auto ek = provisioned_ek();
    ASSERT_TRUE(ek) << "provisioned EK public key does not parse";
    EXPECT_EQ(EVP_PKEY_eq(subject_key, ek.get()), 1) << "certificate is not for the provisioned EK";
}

// One TPM2_GetCapability for TPM_PT_NV_BUFFER_MAX, without a session,
// before the first read. Each chunk of at most 1024 bytes (less on a TPM
// with a smaller NV buffer) is one TPM2_NV_Read in a session of its own;
// the ESYS object of the index is closed, not flushed, so the flushes are
// exactly the sessions' flushes.
TEST_F(EkCertificateTest, ReadsInChunksTheTpmTakesEachInItsOwnSession) {
    TAVEK_NEED_HARNESS();
    Call call = ek_certificate();
    ASSERT_TRUE(call.ok()) << call.error();
    const auto records = commands();
    const std::vector<Chunk> chunks = chunks_of(swtpm::ek_nv_contents().size());

    ASSERT_EQ(records.size(), 3 + 3 * chunks.size()) << ::testing::PrintToString(command_names());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].name, "NV_ReadPublic");
        EXPECT_EQ(records[i].handles, std::vector<std::uint32_t>{0x01C0000A});
        EXPECT_TRUE(records[i].sessions.empty());
    }
    const auto& query = records[2];
    EXPECT_EQ(query.name, "GetCapability");
    EXPECT_TRUE(query.handles.empty());
    EXPECT_TRUE(query.sessions.empty());
    EXPECT_EQ(query.capability, TPM2_CAP_TPM_PROPERTIES);
    EXPECT_EQ(query.property, TPM2_PT_NV_BUFFER_MAX);
    EXPECT_EQ(query.property_count, 1u);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        SCOPED_TRACE("chunk " + std::to_string(k));
        const auto& start = records[3 + 3 * k];
        const auto& read = records[4 + 3 * k];
        const auto& flush = records[5 + 3 * k];
        EXPECT_EQ(start.name, "StartAuthSession");
        ASSERT_EQ(read.name, "NV_Read");
        EXPECT_EQ(flush.name, "FlushContext");
        EXPECT_EQ(read.handles, (std::vector<std::uint32_t>{TPM2_RH_OWNER, 0x01C0000A}));
        EXPECT_EQ(read.nv_offset, chunks[k].offset);
        EXPECT_EQ(read.nv_size, chunks[k].size);
        ASSERT_EQ(read.sessions.size(), 1u);
        EXPECT_EQ(std::optional<std::uint32_t>(read.sessions[0].handle), start.response_handle);
        // The plug-in asks for decrypt and encrypt; ESAPI sends decrypt only
        // for a command whose first parameter is a sized buffer, which
        // TPM2_NV_Read's (size) is not. Encrypt covers the data read, and
        // continueSession keeps the session for the plug-in's flush.
        EXPECT_EQ(read.sessions[0].attributes, TPMA_SESSION_ENCRYPT | TPMA_SESSION_CONTINUESESSION);
        EXPECT_EQ(read.response_code, TPM2_RC_SUCCESS);
    }
}

// A malformed answer to the NV buffer query is a failure of the software
// stack, which leaves ESAPI refusing every later command: it is reported
// under the query's own label, and no NV read is tried after it. (A cut
// answer is the device TCTI's to notice, and not this test's.) Runs on
// swtpm's own answer, not under an NV buffer profile.
using EkCertificateNvQueryTest = TpmTest;

TEST_F(EkCertificateNvQueryTest, MalformedAnswerFailsUnderItsOwnLabel) {
    TAVEK_NEED_HARNESS();
    const std::string label = prefix + "TPM2_GetCapability (NV buffer): ";
    for (auto kind : {swtpm::MutationKind::garbage, swtpm::MutationKind::size_lie}) {
        SCOPED_TRACE(swtpm::mutation_name(kind));
        swtpm::clear_wire_logs();
        swtpm::arm_mutation(TPM2_CC_GetCapability, 7, kind, 1);
        Call call = ek_certificate();
        swtpm::clear_mutations();
        EXPECT_EQ(call.status, -1);
        // (From seed 7, both answers hold a capability that does not exist.)
        EXPECT_EQ(call.error(), label + rc_text(TSS2_MU_RC_BAD_VALUE));
        EXPECT_EQ(call.error().find("bad sequence"), std::string::npos) << call.error();
        const auto names = command_names();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "GetCapability") << ::testing::PrintToString(names);
    }
}

TEST_F(EkCertificateTest, NullSlotFailsSilentlyAndLeavesTheOtherSlot) {
    expect_silent_refusal(
        [](std::uint8_t**, std::size_t* out_len) { return tavek_tpm_ek_certificate(nullptr, out_len); });
    expect_silent_refusal([](std::uint8_t** out, std::size_t*) { return tavek_tpm_ek_certificate(out, nullptr); });
}

// Runs only where the area is longer than one chunk (--ek-nv-size 1300).
using EkCertificateLongTest = TpmTest;

TEST_F(EkCertificateLongTest, FailedSecondReadHandsOutNothing) {
    TAVEK_NEED_HARNESS();
    ASSERT_GT(swtpm::ek_nv_contents().size(), chunk_limit()) << "registered with an area of one chunk";
    swtpm::arm_fault({TPM2_CC_NV_Read, 2, TPM2_RC_FAILURE, swtpm::FaultMode::instead});
    Call call = ek_certificate();
    EXPECT_EQ(call.status, -1);
    EXPECT_TRUE(call.bytes.empty());
    EXPECT_EQ(call.error(),
              prefix + "NV read at offset " + std::to_string(chunk_limit()) + ": " + rc_text(TPM2_RC_FAILURE));
}

// Runs with --no-ek-cert.
using EkCertificateNotProvisionedTest = TpmTest;

TEST_F(EkCertificateNotProvisionedTest, FailsWithIndexNotAccessible) {
    expect_tpm_refusal(ek_certificate(),
                       prefix + "EK cert NV index not accessible (not provisioned?): ", "NV_ReadPublic");
}

// Runs with --ek-rsa-only: the TPM has an RSA EK certificate at 0x01C00002
// and nothing at the ECC index the plug-in reads.
using EkCertificateRsaOnlyTest = TpmTest;

TEST_F(EkCertificateRsaOnlyTest, FailsWithIndexNotAccessible) {
    expect_tpm_refusal(ek_certificate(),
                       prefix + "EK cert NV index not accessible (not provisioned?): ", "NV_ReadPublic");
    if (swtpm::harness_available()) {
        for (const auto& record : commands()) {
            EXPECT_EQ(record.handles, std::vector<std::uint32_t>{0x01C0000A}) << record.name;
        }
    }
}

// Runs with --owner-auth x: the plug-in authorizes the read with the empty
// owner authorization, which the TPM now refuses.
using EkCertificateOwnerAuthTest = TpmTest;

TEST_F(EkCertificateOwnerAuthTest, FirstReadFails) {
    expect_tpm_refusal(ek_certificate(), prefix + "NV read at offset 0: ", "NV_Read");
}

// Runs with --ek-nv-size 0.
using EkCertificateEmptyAreaTest = TpmTest;

TEST_F(EkCertificateEmptyAreaTest, FailsWithoutReading) {
    Call call = ek_certificate();
    EXPECT_EQ(call.status, -1);
    EXPECT_EQ(call.error(), prefix + "EK certificate NV area is empty");
    if (swtpm::harness_available()) {
        for (const auto& name : command_names()) {
            EXPECT_NE(name, "NV_Read");
        }
    }
}

}  // namespace
}  // namespace tavek::testing
