// SPDX-License-Identifier: Apache-2.0
// What provisioning left on the TPM agrees with the material files the tests
// are given, for every provisioning option the harness offers.
#include "tavek_swtpm_client.hpp"
#include "tpm_access.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace tavek::swtpm::test {
namespace {

// Reads the EK certificate index and the PCRs back from the TPM and compares them with the files
// and environment variables the harness hands to tests. The environment says which provisioning
// options were used, so each test picks its expectation from it or skips. SetUp opens one ESAPI
// connection per test, and the helpers that read the index work through it. The index number also
// tells the key type, since an ECC and an RSA certificate sit at different indices.
constexpr TPM2_HANDLE ecc_ek_cert_index = 0x01C0000A;

// Returns null for an unset variable. Several tests use that alone to tell which provisioning
// options apply.
const char* env(const char* name) { return std::getenv(name); }

// Where provisioning put the certificate: 0x01C0000A, or 0x01C00002 for an
// RSA EK (--ek-rsa-only).
TPM2_HANDLE ek_cert_index() {
    const char* index = env("TAVEK_TPM_EK_NV_INDEX");
    // Base 0 lets the variable be written in hexadecimal with a 0x prefix or in decimal.
    return index ? static_cast<TPM2_HANDLE>(std::strtoul(index, nullptr, 0)) : ecc_ek_cert_index;
}

// Present in every layout but "none".
constexpr const char* node_path = "/dev/tpm0";

// SHA-256(32 zero bytes || SHA-256("tavek-pcr-<i>")): the documented value.
std::array<std::uint8_t, 32> documented_pcr(unsigned i) {
    std::string text = "tavek-pcr-" + std::to_string(i);
    // This is the input of one PCR extend: the first 32 bytes are the old value, zero after a
    // reset, and the digest of the text goes into the last 32. For PCR 0 the text is
    // "tavek-pcr-0".
    std::array<std::uint8_t, 64> extend_input{};
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), extend_input.data() + 32, &len, EVP_sha256(), nullptr);
    std::array<std::uint8_t, 32> out{};
    EVP_Digest(extend_input.data(), extend_input.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

class MaterialTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness_available()) {
            GTEST_SKIP() << "needs the software-TPM harness";
        }
        if (layout() == "none") {
            GTEST_SKIP() << "no device node";
        }
        esys_ = std::make_unique<EsysConnection>(node_path);
    }

    // The index's attributes, or 0 if it cannot be read.
    TPMA_NV index_attributes() {
        ESYS_TR index = ESYS_TR_NONE;
        if (Esys_TR_FromTPMPublic(esys_->get(), ek_cert_index(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &index) !=
            0) {
            // Callers test single bits, so an index that cannot be read looks to them like one
            // with ownerread clear.
            return 0;
        }
        TPM2B_NV_PUBLIC* pub = nullptr;
        TSS2_RC rc = Esys_NV_ReadPublic(esys_->get(), index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub, nullptr);
        TPMA_NV attributes = rc == 0 ? pub->nvPublic.attributes : 0;
        free(pub);
        // Drops only ESAPI's own record of the index. The index on the TPM stays defined.
        Esys_TR_Close(esys_->get(), &index);
        return attributes;
    }

    // The index contents as the TPM returns them to TPM2_NV_Read, authorized
    // by the owner hierarchy with the given owner authorization, or (if
    // `by_owner` is false) by the index itself with its empty authorization.
    TSS2_RC read_index(const std::string& owner_auth, std::vector<std::uint8_t>& out, bool by_owner = true) {
        ESYS_CONTEXT* ctx = esys_->get();
        ESYS_TR index = ESYS_TR_NONE;
        TSS2_RC rc = Esys_TR_FromTPMPublic(ctx, ek_cert_index(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &index);
        if (rc != 0) {
            return rc;
        }
        TPM2B_NV_PUBLIC* pub = nullptr;
        rc = Esys_NV_ReadPublic(ctx, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub, nullptr);
        if (rc != 0) {
            return rc;
        }
        const std::uint16_t size = pub->nvPublic.dataSize;
        free(pub);
        TPM2B_AUTH auth{};
        auth.size = static_cast<std::uint16_t>(owner_auth.size());
        std::memcpy(auth.buffer, owner_auth.data(), owner_auth.size());
        // The value is kept in the ESAPI context and sent as the password when the owner hierarchy
        // authorizes the read. It plays no part when by_owner is false.
        Esys_TR_SetAuth(ctx, ESYS_TR_RH_OWNER, &auth);
        out.clear();
        // A TPM limits how much one NV read returns, so the contents are fetched in pieces: 1500
        // bytes take 1024 at offset 0 and 476 at offset 1024. An index of size 0 sends no read and
        // leaves out empty. If a later piece fails, out holds the pieces read before it.
        for (std::uint16_t offset = 0; offset < size;) {
            const auto chunk = static_cast<std::uint16_t>(std::min(size - offset, 1024));
            TPM2B_MAX_NV_BUFFER* data = nullptr;
            // The first handle is the one that authorizes the read, the second is the index being
            // read. They are the same when the index authorizes itself.
            rc = Esys_NV_Read(ctx, by_owner ? ESYS_TR_RH_OWNER : index, index, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                              ESYS_TR_NONE, chunk, offset, &data);
            if (rc != 0) {
                return rc;
            }
            out.insert(out.end(), data->buffer, data->buffer + data->size);
            free(data);
            offset = static_cast<std::uint16_t>(offset + chunk);
        }
        return 0;
    }

    std::unique_ptr<EsysConnection> esys_;
};

TEST_F(MaterialTest, EkCertificateIsSignedByTheTestCaAndCertifiesTheEk) {
    if (!env("TAVEK_TPM_EK_CERT")) {
        GTEST_SKIP() << "no EK certificate provisioned";
    }
    auto der = ek_certificate();
    // d2i_X509 moves p past the bytes it parsed, so comparing p with the end of der shows whether
    // anything follows the certificate. The start of the buffer stays reachable through der.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    ASSERT_TRUE(cert) << "not a DER certificate";
    EXPECT_EQ(p, der.data() + der.size()) << "nothing after the certificate";

    std::string pem = ek_public_pem();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ek(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
    ASSERT_TRUE(ek);
    // The result is compared with 1 because OpenSSL also returns negative values for keys it
    // cannot compare, which would pass as true.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), ek.get()), 1);
    // At the ECC index the key must have 256 bits, at any other index it must be RSA with 2048.
    EXPECT_EQ(EVP_PKEY_get_bits(ek.get()), ek_cert_index() == ecc_ek_cert_index ? 256 : 2048);
    EXPECT_EQ(EVP_PKEY_get_base_id(ek.get()), ek_cert_index() == ecc_ek_cert_index ? EVP_PKEY_EC : EVP_PKEY_RSA);

    std::ifstream ca_file(env("TAVEK_TPM_EK_CA"));
    std::string ca_pem((std::istreambuf_iterator<char>(ca_file)), std::istreambuf_iterator<char>());
    std::unique_ptr<BIO, decltype(&BIO_free)> ca_bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())),
                                                     BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
    ASSERT_TRUE(ca);
    // Checks the signature with the CA's key and nothing else: validity dates and issuer names
    // play no part in the result.
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(ca.get())), 1);
}

TEST_F(MaterialTest, NvIndexHoldsExactlyTheProvisionedBytes) {
    // Without a certificate there are no bytes to compare, so the test turns into a check that the
    // index does not exist: looking it up must fail.
    if (!env("TAVEK_TPM_EK_NV")) {
        ESYS_TR index = ESYS_TR_NONE;
        EXPECT_NE(
            Esys_TR_FromTPMPublic(esys_->get(), ecc_ek_cert_index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &index),
            0u)
            << "--no-ek-cert leaves the index undefined";
        return;
    }
    std::vector<std::uint8_t> stored;
    // The index attributes decide who may authorize the read. With ownerread clear the owner would
    // be refused, so the index authorizes itself with its empty password.
    const bool by_owner = (index_attributes() & TPMA_NV_OWNERREAD) != 0;
    ASSERT_EQ(read_index(env("TAVEK_TPM_OWNER_AUTH") ? env("TAVEK_TPM_OWNER_AUTH") : "", stored, by_owner), 0u);
    EXPECT_EQ(stored, ek_nv_contents());
}

// A TPM with only an RSA EK certificate has nothing at the ECC index.
TEST_F(MaterialTest, RsaOnlyLeavesTheEccIndexUndefined) {
    if (ek_cert_index() == ecc_ek_cert_index) {
        GTEST_SKIP() << "the ECC EK certificate is provisioned";
    }
    EXPECT_EQ(ek_cert_index(), 0x01C00002u);
    ESYS_TR index = ESYS_TR_NONE;
    EXPECT_NE(Esys_TR_FromTPMPublic(esys_->get(), ecc_ek_cert_index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &index),
              0u);
}

TEST_F(MaterialTest, EmptyOwnerAuthorizationWorksUnlessOneWasSet) {
    if (!env("TAVEK_TPM_EK_NV") || ek_nv_contents().empty()) {
        GTEST_SKIP() << "no NV contents to read";
    }
    std::vector<std::uint8_t> stored;
    // by_owner keeps its default of true, so this read goes through the owner hierarchy even when
    // ownerread is clear, which is the refusal the first branch expects.
    TSS2_RC rc = read_index("", stored);
    if ((index_attributes() & TPMA_NV_OWNERREAD) == 0) {
        EXPECT_EQ(rc, TPM2_RC_NV_AUTHORIZATION) << "ownerread is clear";
    } else if (env("TAVEK_TPM_OWNER_AUTH")) {
        // The TPM adds the number of the failing session to the code. The mask drops that and the
        // parameter bit: 0x9a2 for session 1 becomes 0xa2, which is TPM2_RC_BAD_AUTH.
        EXPECT_EQ(rc & 0xbfu, TPM2_RC_BAD_AUTH) << "the owner hierarchy has an authorization value now";
    } else {
        EXPECT_EQ(rc, 0u);
    }
}

TEST_F(MaterialTest, PcrsHoldTheExpectedValues) {
    TPML_PCR_SELECTION selection{};
    selection.count = 1;
    selection.pcrSelections[0].hash = TPM2_ALG_SHA256;
    selection.pcrSelections[0].sizeofSelect = 3;
    // Each bit selects one PCR, so 0xff in the first byte means PCRs 0 to 7. The three bytes of
    // the selection cover 24 PCRs, and the other two stay zero.
    selection.pcrSelections[0].pcrSelect[0] = 0xff;
    TPML_DIGEST* values = nullptr;
    ASSERT_EQ(
        Esys_PCR_Read(esys_->get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &selection, nullptr, nullptr, &values),
        0u);
    std::unique_ptr<TPML_DIGEST, decltype(&free)> owned(values, free);
    auto expected = expected_pcrs();
    // Eight is also the most digests a TPML_DIGEST can hold, so one read is enough here. Selecting
    // more PCRs would need further reads.
    ASSERT_EQ(values->count, 8u);
    for (unsigned i = 0; i < 8; ++i) {
        SCOPED_TRACE("PCR " + std::to_string(i));
        ASSERT_EQ(values->digests[i].size, 32u);
        EXPECT_EQ(std::memcmp(values->digests[i].buffer, expected[i].data(), 32), 0);
    }
    // The loop above compares the TPM with the harness's file, and the one below compares the file
    // with the documented formula, so a failure shows which of the two disagrees. When PCR
    // provisioning was left out, the expected value is 32 zero bytes.
    const bool no_pcrs = env("TAVEK_SWTPM_TEST_NO_PCRS") != nullptr;
    for (unsigned i = 0; i < 8; ++i) {
        SCOPED_TRACE("PCR " + std::to_string(i));
        const std::array<std::uint8_t, 32> want = no_pcrs ? std::array<std::uint8_t, 32>{} : documented_pcr(i);
        EXPECT_EQ(expected[i], want);
    }
}

}  // namespace
}  // namespace tavek::swtpm::test
