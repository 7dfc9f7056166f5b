// SPDX-License-Identifier: Apache-2.0
// check_quote over quotes made here with a software key, so each check can
// be shown to catch the one thing it is for.
#include "formats/quote_check.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_mu.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diagnosis/selftest.hpp"
#include "formats/ec_keys.hpp"
#include "test_keys.hpp"

namespace tavek::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both sides share this value: quote_attest() copies it into extraData, and check() passes it as
// the nonce to expect. With six bytes, the nonce_prefix case leaves the first five, which must
// still be refused.
const Bytes nonce = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02};

// The baseline that every spoiled structure but the garbage one starts from. It has to pass
// check_quote as it stands, or a case could be refused for a reason other than its own change. The
// braces zero whatever is not set below.
TPMS_ATTEST quote_attest() {
    TPMS_ATTEST attest{};
    attest.magic = TPM2_GENERATED_VALUE;
    attest.type = TPM2_ST_ATTEST_QUOTE;
    // A SHA-256 name is a two-byte algorithm id and a 32-byte digest, so 34 bytes. The id is
    // big-endian: name[0] stays zero and name[1] holds the low byte. The digest part stays zero.
    attest.qualifiedSigner.size = 34;
    attest.qualifiedSigner.name[1] = TPM2_ALG_SHA256;
    attest.extraData.size = static_cast<UINT16>(nonce.size());
    std::memcpy(attest.extraData.buffer, nonce.data(), nonce.size());
    attest.clockInfo.clock = 12345;
    attest.clockInfo.safe = TPM2_YES;
    TPML_PCR_SELECTION& selection = attest.attested.quote.pcrSelect;
    selection.count = 1;
    selection.pcrSelections[0].hash = TPM2_ALG_SHA256;
    // The selection is a bitmap in which PCR n is bit n % 8 of byte n / 8. Three bytes cover PCRs
    // 0 to 23, and 0xFF in byte 0 alone selects 0 to 7.
    selection.pcrSelections[0].sizeofSelect = 3;
    selection.pcrSelections[0].pcrSelect[0] = 0xFF;
    // A filler, not the hash of real PCR values. check_quote is given no PCR values, so the
    // accepting test only expects these 32 bytes back.
    attest.attested.quote.pcrDigest.size = 32;
    std::memset(attest.attested.quote.pcrDigest.buffer, 0x5A, 32);
    return attest;
}

// The signature covers the marshalled bytes, not the C struct. The call advances offset by what it
// wrote, and the resize drops the rest of the buffer, which would otherwise be signed as trailing
// bytes. EXPECT is used because ASSERT cannot return from a function with a result.
Bytes marshal(const TPMS_ATTEST& attest) {
    Bytes out(sizeof(TPMS_ATTEST));
    std::size_t offset = 0;
    EXPECT_EQ(Tss2_MU_TPMS_ATTEST_Marshal(&attest, out.data(), out.size(), &offset), TSS2_RC_SUCCESS);
    out.resize(offset);
    return out;
}

// A quote as the plug-in returns it, signed with a fresh software key, with
// hooks to spoil the structure before signing or the parts after. `trusted`
// is the point of the key the verifier enrolled: by default the signer's.
struct MadeQuote {
    Bytes attest;
    Bytes signature;
    Bytes key;
    // Agrees with the 0xFF selection in quote_attest(). It travels beside the signed bytes, so
    // changing it leaves the signature valid.
    std::uint8_t mask = 0xFF;
    Bytes trusted;

    // Leaves out `trusted`, which belongs to the verifier and reaches check_quote as a separate
    // argument.
    QuoteFields fields() const { return {attest, signature, mask, key}; }
};

// Takes bytes rather than a TPMS_ATTEST so that input which is no valid structure can be signed
// too. Each call makes a new key, and the cases that need a second key rely on that.
MadeQuote signed_quote(Bytes attest) {
    const PkeyPtr key = test::make_p256_key();
    MadeQuote made;
    made.attest = std::move(attest);
    made.signature = *der_signature_to_raw(test::der_sign(key.get(), made.attest));
    made.key = test::point_of(key.get());
    made.trusted = made.key;
    return made;
}

// The change runs before marshalling and signing, so the spoiled structure still carries a valid
// signature and only the check on its content can refuse it. An empty function gives the good
// quote.
MadeQuote make_quote(const std::function<void(TPMS_ATTEST&)>& change = {}) {
    TPMS_ATTEST attest = quote_attest();
    if (change) {
        change(attest);
    }
    return signed_quote(marshal(attest));
}

std::expected<QuoteFacts, std::string> check(const MadeQuote& made) {
    const PkeyPtr trusted = key_from_point(made.trusted);
    EXPECT_TRUE(trusted);
    return check_quote(made.fields(), nonce, trusted.get());
}

TEST(QuoteCheck, AcceptsAGoodQuoteAndReportsItsDigest) {
    const auto facts = check(make_quote());
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->pcr_digest, Bytes(32, 0x5A));
    EXPECT_EQ(facts->clock, 12345u);
}

// `make` is a function so that keys and quotes are made while the test runs, not when the cases
// are registered. `name` becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct Spoiled {
    const char* name;
    std::function<MadeQuote()> make;
    const char* error;
};

class QuoteCheckRefuses : public testing::TestWithParam<Spoiled> {};

TEST_P(QuoteCheckRefuses, WithItsReason) {
    const auto facts = check(GetParam().make());
    ASSERT_FALSE(facts);
    // Compares the whole message, so a quote refused by a different check than the intended one
    // fails the test.
    EXPECT_EQ(facts.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteCheckRefuses,
    testing::Values(Spoiled{"flipped_signature",
                            [] {
                                MadeQuote q = make_quote();
                                q.signature[40] ^= 1;
                                return q;
                            },
                            "the signature does not verify under the trusted attestation key"},
                    // A forger re-signs a genuine structure with a key of their own and
                    // puts that key in the quote: sound arithmetic, but not the key the
                    // verifier enrolled.
                    Spoiled{"resigned_with_own_key_in_quote",
                            [] {
                                MadeQuote q = make_quote();
                                // The signature still matches q.key, and only the enrolled key
                                // differs. It would not verify under that key either, so the
                                // expected message also shows that the key mismatch is reported
                                // first.
                                q.trusted = make_quote().key;
                                return q;
                            },
                            "the quote names another attestation key than the trusted one"},
                    // The same, but the forger leaves the enrolled key in the quote.
                    Spoiled{"resigned_with_enrolled_key_in_quote",
                            [] {
                                MadeQuote q = make_quote();
                                // Both keys become the second quote's while the signature stays
                                // the first's. The key comparison now passes, and only verifying
                                // the signature can refuse the quote.
                                q.key = q.trusted = make_quote().key;
                                return q;
                            },
                            "the signature does not verify under the trusted attestation key"},
                    Spoiled{"point_off_curve",
                            [] {
                                MadeQuote q = make_quote();
                                // The last byte of an uncompressed point: 0x04, 32 bytes of X,
                                // then 32 of Y. `trusted` was copied earlier and stays a valid
                                // point.
                                q.key[64] ^= 1;
                                return q;
                            },
                            "the public key field is not a P-256 point"},
                    Spoiled{"wrong_magic", [] { return make_quote([](TPMS_ATTEST& a) { a.magic = 0x12345678; }); },
                            "the attestation is not TPM-generated (wrong magic)"},
                    Spoiled{"certify_not_quote",
                            [] {
                                return make_quote([](TPMS_ATTEST& a) {
                                    a.type = TPM2_ST_ATTEST_CERTIFY;
                                    // `attested` is a union marshalled according to `type`.
                                    // Clearing the certify member keeps leftover quote bytes from
                                    // being taken for its sizes.
                                    a.attested.certify = {};
                                });
                            },
                            "the attestation is not a quote"},
                    Spoiled{"other_nonce",
                            [] { return make_quote([](TPMS_ATTEST& a) { a.extraData.buffer[0] ^= 1; }); },
                            "the quote is over a different nonce"},
                    Spoiled{"nonce_prefix", [] { return make_quote([](TPMS_ATTEST& a) { a.extraData.size -= 1; }); },
                            "the quote is over a different nonce"},
                    Spoiled{"sha1_bank",
                            [] {
                                return make_quote([](TPMS_ATTEST& a) {
                                    a.attested.quote.pcrSelect.pcrSelections[0].hash = TPM2_ALG_SHA1;
                                });
                            },
                            "the quote does not select PCRs 0 to 7 of the SHA-256 bank"},
                    Spoiled{"pcrs_0_to_6",
                            [] {
                                return make_quote([](TPMS_ATTEST& a) {
                                    // 0x7F clears bit 7, so PCR 7 is missing. The mask field still
                                    // says 0xFF, yet the selection is what gets reported.
                                    a.attested.quote.pcrSelect.pcrSelections[0].pcrSelect[0] = 0x7F;
                                });
                            },
                            "the quote does not select PCRs 0 to 7 of the SHA-256 bank"},
                    Spoiled{"pcr_8_too",
                            [] {
                                return make_quote([](TPMS_ATTEST& a) {
                                    // Bit 0 of byte 1 is PCR 8. Byte 0 is still 0xFF, so comparing
                                    // only that byte with the mask would miss it.
                                    a.attested.quote.pcrSelect.pcrSelections[0].pcrSelect[1] = 0x01;
                                });
                            },
                            "the quote does not select PCRs 0 to 7 of the SHA-256 bank"},
                    Spoiled{"two_banks",
                            [] {
                                return make_quote([](TPMS_ATTEST& a) {
                                    auto& s = a.attested.quote.pcrSelect;
                                    // The first entry stays correct, so looking only for a good
                                    // SHA-256 entry would accept this quote.
                                    s.count = 2;
                                    s.pcrSelections[1] = s.pcrSelections[0];
                                    s.pcrSelections[1].hash = TPM2_ALG_SHA384;
                                });
                            },
                            "the quote does not select PCRs 0 to 7 of the SHA-256 bank"},
                    Spoiled{"mask_disagrees",
                            [] {
                                MadeQuote q = make_quote();
                                q.mask = 0x7F;
                                return q;
                            },
                            "the PCR mask field does not match the selection"},
                    Spoiled{"short_digest",
                            [] { return make_quote([](TPMS_ATTEST& a) { a.attested.quote.pcrDigest.size = 20; }); },
                            "the PCR digest is not a SHA-256 digest"},
                    Spoiled{"trailing_byte_signed",
                            [] {
                                Bytes attest = marshal(quote_attest());
                                // Added before signing, so the signature covers it and the
                                // structure in front still unmarshals. Only comparing the consumed
                                // length with the field's length finds it.
                                attest.push_back(0);
                                return signed_quote(attest);
                            },
                            "the attestation field has bytes after the TPMS_ATTEST"},
                    Spoiled{"garbage_signed", [] { return signed_quote(Bytes(5, 0xFF)); },
                            "the attestation field does not unmarshal as TPMS_ATTEST"}),
    [](const testing::TestParamInfo<Spoiled>& param_info) { return std::string(param_info.param.name); });

// A quote result as the plug-in returns it: four fields, each after its
// 32-bit little-endian length.
Bytes result_of(const MadeQuote& made) {
    Bytes out;
    for (const Bytes& field : {made.attest, made.signature, Bytes{made.mask}, made.key}) {
        const auto n = static_cast<std::uint32_t>(field.size());
        // Lowest byte first: the mask field, of length 1, comes out as 01 00 00 00 FF.
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<std::uint8_t>(n >> shift));
        }
        out.insert(out.end(), field.begin(), field.end());
    }
    return out;
}

TEST(SelftestQuote, ChecksAgainstTheTpmsCopyOfTheKeyNotTheQuotesOwn) {
    const MadeQuote genuine = make_quote();
    // The last argument is the key point to trust, given apart from the result. No value means the
    // quote passed.
    EXPECT_EQ(selftest_quote_failure(result_of(genuine), nonce, genuine.key), std::nullopt);
    // A quote signed by, and naming, a key other than the AK the TPM holds:
    // it verifies under its own key, and must fail.
    const MadeQuote other = make_quote();
    const auto failure = selftest_quote_failure(result_of(other), nonce, genuine.key);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "the quote names another attestation key than the trusted one");
}

TEST(ExpectedPcrDigest, IsSha256OverPcr0To7InOrder) {
    std::vector<Bytes> values;
    values.reserve(8);
    for (std::uint8_t i = 0; i < 8; ++i) {
        // Each PCR gets a different value, so hashing them in another order would change the
        // digest.
        values.push_back(Bytes(32, i));
    }
    // SHA-256 of 32 bytes of 0x00, then 32 of 0x01, ... then 32 of 0x07.
    EXPECT_EQ(expected_pcr_digest(values),
              (Bytes{0xdb, 0x05, 0xe5, 0x5d, 0x61, 0x93, 0x24, 0x7c, 0xd7, 0x49, 0xcc, 0xc4, 0xbc, 0xec, 0xd7, 0xef,
                     0xa1, 0xaa, 0xed, 0xa3, 0xe1, 0x10, 0x93, 0xa0, 0x42, 0xc9, 0xf9, 0x79, 0x57, 0xbc, 0x16, 0xd7}));
}

}  // namespace
}  // namespace tavek::host
