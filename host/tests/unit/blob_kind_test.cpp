// SPDX-License-Identifier: Apache-2.0
// A blob's kind, read from its public area, and the refusal a command gives
// a blob it does not take.
#include "formats/blob_kind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_blobs.hpp"

namespace tavek::host {
namespace {

using test::Bytes;

// The plug-in's three templates, as far as the kind goes.
TPMT_PUBLIC sealed_area() {
    TPMT_PUBLIC area{};
    area.type = TPM2_ALG_KEYEDHASH;
    area.nameAlg = TPM2_ALG_SHA256;
    // Neither SIGN_ENCRYPT nor DECRYPT is set. That absence is what makes a keyed-hash object
    // sealed data: the refusal test below adds one bit at a time to this area and expects no kind.
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH;
    area.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
    area.unique.keyedHash.size = 32;
    return area;
}

// Both signing kinds start from the same ak_area() and differ in objectAttributes alone, so a test
// that tells them apart shows that the attributes decide. true gives the attestation key's
// attributes, false the signer's.
TPMT_PUBLIC signing_area(bool restricted) {
    TPMT_PUBLIC area = test::ak_area();
    area.objectAttributes = restricted ? test::ak_attributes : test::signer_attributes;
    return area;
}

using test::blob_of;

TEST(BlobKind, TellsThePluginsThreeKindsApart) {
    EXPECT_EQ(blob_kind(sealed_area()), BlobKind::Sealed);
    EXPECT_EQ(blob_kind(signing_area(false)), BlobKind::Signer);
    EXPECT_EQ(blob_kind(signing_area(true)), BlobKind::AttestationKey);
}

// Each area is one that blob_kind() accepts with a single field changed, so the refusal can only
// come from that change.
TEST(BlobKind, RefusesKeysThePluginDoesNotMake) {
    TPMT_PUBLIC decrypting = signing_area(false);
    decrypting.objectAttributes |= TPMA_OBJECT_DECRYPT;
    TPMT_PUBLIC p384 = signing_area(true);
    // The point in unique stays as ak_area() made it, so the curve ID by itself must be enough to
    // refuse the key.
    p384.parameters.eccDetail.curveID = TPM2_ECC_NIST_P384;
    TPMT_PUBLIC hmac_key = sealed_area();
    hmac_key.objectAttributes |= TPMA_OBJECT_SIGN_ENCRYPT;
    // A keyed-hash object that decrypts is a key too, not sealed data.
    TPMT_PUBLIC decrypting_keyed_hash = sealed_area();
    decrypting_keyed_hash.objectAttributes |= TPMA_OBJECT_DECRYPT;
    for (const TPMT_PUBLIC& area : {decrypting, p384, hmac_key, decrypting_keyed_hash}) {
        EXPECT_FALSE(blob_kind(area));
    }
}

struct RefusalCase {
    const char* name;
    Bytes blob;
    const char* command;
    // Must hold one or two kinds: the test reads [0] when the size is 1 and both [0] and [1]
    // otherwise, so an empty list would be read out of range.
    std::vector<BlobKind> accepted;
    const char* refusal;  // "" when the command takes it
};

class BlobRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(BlobRefusal, NamesTheKindAndTheCommandsThatTakeIt) {
    const RefusalCase& c = GetParam();
    // The accepted kinds as the commands give them: one or two.
    const auto refused = c.accepted.size() == 1
                             ? blob_refusal("in.blob", c.blob, c.command, {c.accepted[0]})
                             : blob_refusal("in.blob", c.blob, c.command, {c.accepted[0], c.accepted[1]});
    // Despite its name, refused converts to true when the command takes the blob and holds an
    // error when it does not. A taken blob is mapped to an empty string, so one comparison serves
    // both sorts of row.
    EXPECT_EQ(refused ? std::string() : refused.error(), c.refusal);
}

const Bytes sealed = blob_of(sealed_area());
const Bytes signer = blob_of(signing_area(false));
const Bytes ak = blob_of(signing_area(true));

// The first half of a refusal follows from the blob's kind and the second from the command and its
// accepted kinds: signer_to_quote and signer_to_unseal share their start and differ after the
// semicolon. The last three rows are no whole blobs. A blob has four bytes beside its two parts,
// so three bytes are too few, and ten bytes of the sealed blob end inside its private part.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlobRefusal,
    testing::Values(
        RefusalCase{"sealed_to_unseal", sealed, "unseal", {BlobKind::Sealed}, ""},
        RefusalCase{"signer_to_sign", signer, "sign", {BlobKind::Signer}, ""},
        RefusalCase{"ak_to_quote", ak, "quote", {BlobKind::AttestationKey}, ""},
        RefusalCase{"ak_to_signer_public", ak, "signer-public", {BlobKind::Signer, BlobKind::AttestationKey}, ""},
        RefusalCase{"signer_to_quote",
                    signer,
                    "quote",
                    {BlobKind::AttestationKey},
                    "'in.blob' is a signer blob (an unrestricted signing key), which sign and signer-public take; "
                    "quote takes an attestation-key blob"},
        RefusalCase{"ak_to_sign",
                    ak,
                    "sign",
                    {BlobKind::Signer},
                    "'in.blob' is an attestation-key blob, which quote, ak-public and signer-public take; sign takes a "
                    "signer blob "
                    "(an unrestricted signing key)"},
        RefusalCase{"signer_to_unseal",
                    signer,
                    "unseal",
                    {BlobKind::Sealed},
                    "'in.blob' is a signer blob (an unrestricted signing key), which sign and signer-public take; "
                    "unseal takes a sealed blob"},
        RefusalCase{"sealed_to_signer_public",
                    sealed,
                    "signer-public",
                    {BlobKind::Signer, BlobKind::AttestationKey},
                    "'in.blob' is a sealed blob, which unseal takes; signer-public takes a signer blob (an "
                    "unrestricted signing key) or an attestation-key blob"},
        RefusalCase{"empty", {}, "unseal", {BlobKind::Sealed}, "'in.blob' is empty"},
        RefusalCase{"three_bytes",
                    {1, 0, 0},
                    "unseal",
                    {BlobKind::Sealed},
                    "'in.blob' is not a key blob: too short to be a blob"},
        RefusalCase{"private_part_cut",
                    Bytes(sealed.begin(), sealed.begin() + 10),
                    "unseal",
                    {BlobKind::Sealed},
                    "'in.blob' is not a key blob: too short: the private part runs past the end"}),
    [](const testing::TestParamInfo<RefusalCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavek::host
