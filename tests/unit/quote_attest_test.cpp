// SPDX-License-Identifier: Apache-2.0
// Decoding the TPMS_ATTEST that TPM2_Quote returns: what passes, and the
// cause each refusal carries, the same on every tpm2-tss release.
#include "backend/attestation/attestation.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_mu.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backend/causes.hpp"

namespace tavek {
namespace {

using Bytes = std::vector<std::uint8_t>;

TPMS_ATTEST quote_attest() {
    TPMS_ATTEST attest{};
    attest.magic = TPM2_GENERATED_VALUE;
    attest.type = TPM2_ST_ATTEST_QUOTE;
    attest.qualifiedSigner.size = 34;
    attest.qualifiedSigner.name[1] = TPM2_ALG_SHA256;
    attest.extraData.size = 4;
    std::memcpy(attest.extraData.buffer, "\x01\x02\x03\x04", 4);
    TPML_PCR_SELECTION& selection = attest.attested.quote.pcrSelect;
    selection.count = 1;
    selection.pcrSelections[0].hash = TPM2_ALG_SHA256;
    selection.pcrSelections[0].sizeofSelect = 3;
    selection.pcrSelections[0].pcrSelect[0] = 0xFF;
    attest.attested.quote.pcrDigest.size = 32;
    std::memset(attest.attested.quote.pcrDigest.buffer, 0x5A, 32);
    return attest;
}

// The marshalled structure; `spoil` changes the bytes afterwards, so a
// wrong magic does not depend on what the encoder accepts.
Bytes marshalled(const TPMS_ATTEST& attest, const std::function<void(Bytes&)>& spoil = {}) {
    Bytes out(sizeof(TPMS_ATTEST));
    std::size_t offset = 0;
    EXPECT_EQ(Tss2_MU_TPMS_ATTEST_Marshal(&attest, out.data(), out.size(), &offset), TSS2_RC_SUCCESS);
    out.resize(offset);
    if (spoil) {
        spoil(out);
    }
    return out;
}

TEST(QuoteAttest, DecodesAQuote) {
    const Bytes bytes = marshalled(quote_attest());
    TPMS_ATTEST out{};
    ASSERT_TRUE(decode_quote_attest(bytes, out));
    EXPECT_EQ(out.magic, TPM2_GENERATED_VALUE);
    EXPECT_EQ(out.type, TPM2_ST_ATTEST_QUOTE);
    EXPECT_EQ(out.extraData.size, 4);
    EXPECT_EQ(out.attested.quote.pcrDigest.size, 32);
}

// What a refusal says: the fixed cause of a check, or a decoder's text.
struct Refusal {
    const char* name;
    Bytes bytes;
    std::string cause;  // empty: refused by the decoder, not by a check
};

TEST(QuoteAttest, RefusesWithItsCause) {
    TPMS_ATTEST certify = quote_attest();
    certify.type = TPM2_ST_ATTEST_CERTIFY;
    certify.attested.certify = {};
    const std::string bad_value(cause::bad_value);
    const Refusal refusals[] = {
        {"wrong_magic", marshalled(quote_attest(), [](Bytes& b) { b[0] = 0x12; }), bad_value},
        {"magic_one_bit_off", marshalled(quote_attest(), [](Bytes& b) { b[3] ^= 1; }), bad_value},
        {"zero_magic", marshalled(quote_attest(), [](Bytes& b) { std::fill_n(b.begin(), 4, 0); }), bad_value},
        {"not_a_quote", marshalled(certify), bad_value},
        // A structure that does not decode is the decoder's failure, with
        // a wrong magic or without.
        {"truncated", marshalled(quote_attest(), [](Bytes& b) { b.resize(b.size() - 1); }), ""},
        {"wrong_magic_truncated",
         marshalled(quote_attest(),
                    [](Bytes& b) {
                        b[0] = 0x12;
                        b.resize(b.size() - 1);
                    }),
         ""},
        {"magic_only", marshalled(quote_attest(), [](Bytes& b) { b.resize(4); }), ""},
        {"shorter_than_the_magic", marshalled(quote_attest(), [](Bytes& b) { b.resize(3); }), ""},
        {"empty", Bytes{}, ""},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        TPMS_ATTEST out{};
        const Status status = decode_quote_attest(r.bytes, out);
        ASSERT_FALSE(status);
        if (!r.cause.empty()) {
            EXPECT_EQ(status.error(), r.cause);
        } else {
            EXPECT_FALSE(status.error().empty());
            EXPECT_NE(status.error(), bad_value);
        }
    }
}

}  // namespace
}  // namespace tavek
