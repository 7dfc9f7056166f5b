// SPDX-License-Identifier: Apache-2.0
// tavek_tpm_quote against the software TPM: the four fields of the result,
// checked with tpm2-tss's unmarshalling and OpenSSL, and the refusals.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ak_fixture.hpp"
#include "attestation_checks.hpp"
#include "e2e_checks.hpp"
#include "support/blob_parts.hpp"
#include "support/crypto_checks.hpp"
#include "support/quote_fields.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

const std::string prefix = "tavek_tpm_quote: ";

// The key is a static member of AkSuiteTest, so this suite and QuoteNonceTest use the same
// variable in turn: each suite fills it with a new key before its first test and resets it after
// its last.
class QuoteTest : public AkSuiteTest {};

// SHA-256 over PCRs 0 to 7 as provisioned, in index order: what TPM2_Quote
// puts into pcrDigest for the selection 0xFF 0x00 0x00 of the SHA-256 bank.
Bytes expected_pcr_digest() {
    Bytes concatenated;
    for (const auto& pcr : swtpm::expected_pcrs()) {
        concatenated.insert(concatenated.end(), pcr.begin(), pcr.end());
    }
    return sha256(concatenated);
}

// Everything a verifier checks in a quote made over `nonce` with `blob`.
void expect_valid_quote(const Bytes& result, const Bytes& nonce, const Bytes& blob) {
    // A failed ASSERT here leaves only this helper, not the calling test, so callers make it their
    // last step.
    std::optional<std::vector<Bytes>> fields = length_prefixed_fields(result);
    ASSERT_TRUE(fields) << "result is not a run of length-prefixed fields";
    ASSERT_EQ(fields->size(), 4u);
    const Bytes& attest_bytes = (*fields)[0];
    const Bytes& signature = (*fields)[1];
    const Bytes& mask = (*fields)[2];
    const Bytes& point = (*fields)[3];

    // 113 is the attestation without its nonce: 6 for magic and type, 36 for the signer's name, 2
    // for the nonce's size, 25 for clock and firmware, 10 for the PCR selection and 34 for the
    // digest. 146 is four 4-byte prefixes plus 64, 1 and 65 for the other fields. A 32-byte nonce
    // thus gives 145 and 291.
    EXPECT_EQ(attest_bytes.size(), 113 + nonce.size());
    EXPECT_EQ(result.size(), 146 + attest_bytes.size());

    std::optional<TPMS_ATTEST> attest = unmarshal_attest(attest_bytes);
    ASSERT_TRUE(attest) << "field 1 is not exactly one TPMS_ATTEST";
    EXPECT_EQ(attest->magic, TPM2_GENERATED_VALUE);
    EXPECT_EQ(attest->type, TPM2_ST_ATTEST_QUOTE);
    EXPECT_EQ(bytes_of(attest->extraData), nonce);
    const TPML_PCR_SELECTION& selection = attest->attested.quote.pcrSelect;
    // The count, and below it sizeofSelect, must hold before the array entries they cover are
    // read.
    ASSERT_EQ(selection.count, 1u);
    EXPECT_EQ(selection.pcrSelections[0].hash, TPM2_ALG_SHA256);
    ASSERT_EQ(selection.pcrSelections[0].sizeofSelect, 3u);
    // Bit n of the first octet selects PCR n, so 0xFF is PCRs 0 to 7; field 3 repeats this octet
    // as the mask.
    EXPECT_EQ(selection.pcrSelections[0].pcrSelect[0], 0xFF);
    EXPECT_EQ(selection.pcrSelections[0].pcrSelect[1], 0x00);
    EXPECT_EQ(selection.pcrSelections[0].pcrSelect[2], 0x00);
    EXPECT_EQ(bytes_of(attest->attested.quote.pcrDigest), expected_pcr_digest());

    ASSERT_EQ(signature.size(), 64u);
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(point[0], 0x04);
    // The signature, r and s at 32 bytes each, is checked over the attestation bytes as returned,
    // not over a re-marshalled structure.
    EXPECT_TRUE(verify_p256_sha256(point, attest_bytes, signature)) << "field 2 does not verify under field 4";
    EXPECT_EQ(mask, Bytes{0xFF});

    // The point arrives in the same result as the signature, so verifying alone shows only that
    // the two agree. Comparing it with the blob's public area ties the quote to the key that was
    // asked for.
    std::optional<BlobParts> parts = split_blob(blob);
    ASSERT_TRUE(parts);
    EXPECT_EQ(point, sec1_point(parts->public_area)) << "field 4 is not the key in the blob";
}

struct NonceCase {
    const char* name;
    std::size_t size;
    // Only meaningful with size 0: a null nonce with a length is refused as a bad argument.
    bool null_pointer;
};

void PrintTo(const NonceCase& c, std::ostream* out) { *out << c.name; }

class QuoteNonceTest : public QuoteTest, public ::testing::WithParamInterface<NonceCase> {};

TEST_P(QuoteNonceTest, ResultVerifiesAndCarriesTheNonce) {
    const NonceCase& c = GetParam();
    const Bytes nonce = pattern_bytes(c.size);
    // data() of an empty vector may be null, so the empty_real_pointer case needs this array for
    // an address that is certainly not null.
    const std::uint8_t empty_but_real[1] = {0};
    const std::uint8_t* nonce_ptr = c.null_pointer ? nullptr : (nonce.empty() ? empty_but_real : nonce.data());
    Call call = quote_raw(ak_blob().data(), ak_blob().size(), nonce_ptr, nonce.size());
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_TRUE(call.events.empty());
    expect_valid_quote(call.bytes, nonce, ak_blob());
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Nonces, QuoteNonceTest,
                         ::testing::Values(NonceCase{"empty_null_pointer", 0, true},
                                           NonceCase{"empty_real_pointer", 0, false}, NonceCase{"one_byte", 1, false},
                                           NonceCase{"sha256_sized", 32, false}, NonceCase{"largest", 64, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(QuoteTest, RefusesNonceLongerThan64Bytes) {
    // 65 is the first size past the largest case above, which succeeds with 64.
    for (std::size_t size : {65u, 1000u}) {
        SCOPED_TRACE(size);
        Call call = quote(ak_blob(), Bytes(size, 0x5A));
        EXPECT_EQ(call.status, -1);
        EXPECT_TRUE(call.bytes.empty());
        EXPECT_EQ(call.error(), prefix + "qualifying data (nonce too long?): parameter provided is of the wrong size");
    }
}

TEST_F(QuoteTest, RefusesAkBlobFromAnotherTpm) {
    const Bytes foreign = foreign_blob("ak.blob");
    if (foreign.empty()) {
        GTEST_SKIP() << "no foreign blobs (fixture e2e.foreign_blobs did not run)";
    }
    // The private part is wrapped under the other TPM's parent key, so this TPM must refuse it at
    // Load, before any quote is attempted.
    expect_tpm_refusal(quote(foreign, bytes_of("nonce")), prefix + "TPM2_Load (ak, wrong TPM?): ", "Load");
}

TEST_F(QuoteTest, RefusesSealedBlobAfterLoadingIt) {
    // Sealed by this same TPM, the blob gets through Load, unlike a foreign one; the refusal then
    // comes from its public area not being an ECC key, hence no TPM2_Load label.
    Call sealed = seal(bytes_of("not a key"));
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    Call call = quote(sealed.bytes, bytes_of("nonce"));
    EXPECT_EQ(call.status, -1);
    EXPECT_EQ(call.error(), prefix + "expected ECC public key");
}

// The plug-in does not check that the key is restricted; the TPM decides.
// TPM2_Quote asks only for a signing key, and libtpms signs the quote with
// an unrestricted one too: the result is a valid quote under that key.
TEST_F(QuoteTest, UnrestrictedSignerKeyQuotesBecauseTheTpmAllowsIt) {
    Call signer = signer_create();
    ASSERT_TRUE(signer.ok()) << signer.error();
    const Bytes nonce = bytes_of("signed by a general-purpose key");
    Call call = quote(signer.bytes, nonce);
    ASSERT_TRUE(call.ok()) << call.error();
    // The signer's own blob is passed here, since field 4 must match that key and not the suite's.
    expect_valid_quote(call.bytes, nonce, signer.bytes);
}

TEST_F(QuoteTest, ShortBlobIsRefusedBeforeTheTpmIsOpened) {
    // Both sizes fall short of the 4-byte length prefix. The pointer is real even for size 0, so
    // the call reports an error instead of failing silently as it does for a null blob.
    const std::uint8_t bytes[3] = {0x01, 0x00, 0x00};
    for (std::size_t size : {0u, 3u}) {
        SCOPED_TRACE(size);
        const DeviceActivity before = device_activity();
        Call call = quote_raw(bytes, size, nullptr, 0);
        EXPECT_EQ(call.status, -1);
        EXPECT_EQ(call.error(), prefix + "signer blob too short");
        EXPECT_EQ(device_activity(), before);
    }
}

TEST_F(QuoteTest, ArgumentChecksFailSilentlyWithoutTheTpm) {
    const Bytes& blob = ak_blob();
    const std::uint8_t nonce[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        const std::uint8_t* blob;
        const std::uint8_t* nonce;
        bool null_result_slot;
        bool null_length_slot;
    };
    // Each case spoils one argument and keeps the others valid, so the refusal can only come from
    // that one. The nonce length is fixed at 4 in the call below, which is what makes the null
    // nonce wrong.
    const Case cases[] = {
        {"null nonce with a length", blob.data(), nullptr, false, false},
        {"null blob", nullptr, nonce, false, false},
        {"null result slot", blob.data(), nonce, true, false},
        {"null length slot", blob.data(), nonce, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_silent_refusal([&](std::uint8_t** out, std::size_t* out_len) {
            return tavek_tpm_quote(c.blob, blob.size(), c.nonce, 4, c.null_result_slot ? nullptr : out,
                                   c.null_length_slot ? nullptr : out_len);
        });
    }
}

}  // namespace
}  // namespace tavek::testing
