// SPDX-License-Identifier: Apache-2.0
// A blob as the pub.bin and priv.bin of tpm2-tools, and back: the bytes
// tpm2_load reads, and the objects no command of tavek-tpm could use.
#include "blob_parts.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_mu.h>

#include <string>

#include "test_blobs.hpp"

namespace tavek::host {
namespace {

using test::Bytes;

TEST(BlobParts, SplitGivesSizedStructuresAndJoinGivesTheBlobBack) {
    for (const std::size_t private_size : {std::size_t{1}, std::size_t{126}, max_private_size}) {
        const Bytes blob = test::blob_of(test::ak_area(), private_size);
        const auto parts = split_blob(blob);
        ASSERT_TRUE(parts) << parts.error();
        // Each file starts with its big-endian size field and holds nothing more.
        ASSERT_EQ(parts->private_part.size(), 2 + private_size);
        EXPECT_EQ(parts->private_part[0] << 8 | parts->private_part[1], static_cast<int>(private_size));
        EXPECT_EQ(parts->public_part.size(), 2 + blob.size() - 4 - private_size);
        const auto joined = join_blob(parts->public_part, parts->private_part);
        ASSERT_TRUE(joined) << joined.error();
        EXPECT_EQ(joined->blob, blob);
        EXPECT_EQ(joined->kind, BlobKind::AttestationKey);
    }
}

TEST(BlobParts, SplitRefusesWhatIsNoBlob) {
    EXPECT_FALSE(split_blob(Bytes{1, 0}));
    // A private part longer than TPM2B_PRIVATE holds.
    EXPECT_EQ(split_blob(test::blob_of(test::ak_area(), max_private_size + 1)).error(),
              "its private part is 1551 bytes, more than 1550");
}

Bytes private_file(std::size_t size) {
    Bytes file = {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    file.resize(2 + size, 0x5A);
    return file;
}

Bytes public_file(const TPMT_PUBLIC& area) {
    TPM2B_PUBLIC sized{};
    sized.publicArea = area;
    Bytes file(sizeof(TPM2B_PUBLIC));
    std::size_t offset = 0;
    EXPECT_EQ(Tss2_MU_TPM2B_PUBLIC_Marshal(&sized, file.data(), file.size(), &offset), TSS2_RC_SUCCESS);
    file.resize(offset);
    return file;
}

TEST(BlobParts, JoinRefusesWhatNoCommandTakes) {
    const TPMT_PUBLIC ak = test::ak_area();
    TPMT_PUBLIC signer = ak;
    signer.objectAttributes = test::signer_attributes;
    struct Case {
        const char* name;
        TPMT_PUBLIC area;
        Bytes private_part;
        std::string error;  // "" when it joins
    };
    auto with = [](TPMT_PUBLIC area, auto change) {
        change(area);
        return area;
    };
    const std::vector<Case> cases = {
        {"signer", signer, private_file(100), ""},
        {"signer with an open scheme",
         with(signer, [](TPMT_PUBLIC& a) { a.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL; }), private_file(100),
         ""},
        {"attestation key", ak, private_file(100), ""},
        {"no userWithAuth", with(ak, [](TPMT_PUBLIC& a) { a.objectAttributes &= ~TPMA_OBJECT_USERWITHAUTH; }),
         private_file(100), "PUB: the object lacks userWithAuth"},
        {"SHA-384 signer",
         with(signer, [](TPMT_PUBLIC& a) { a.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA384; }),
         private_file(100), "PUB: the key's scheme is not ECDSA with SHA-256"},
        {"ECDAA signer", with(signer, [](TPMT_PUBLIC& a) { a.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDAA; }),
         private_file(100), "PUB: the key's scheme is not ECDSA with SHA-256"},
        {"attestation key with an open scheme",
         with(ak, [](TPMT_PUBLIC& a) { a.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL; }), private_file(100),
         "PUB: an attestation key must name its scheme"},
        {"sign and decrypt", with(signer, [](TPMT_PUBLIC& a) { a.objectAttributes |= TPMA_OBJECT_DECRYPT; }),
         private_file(100), "PUB: its key is of no kind tavek-tpm makes"},
        {"P-384", with(signer, [](TPMT_PUBLIC& a) { a.parameters.eccDetail.curveID = TPM2_ECC_NIST_P384; }),
         private_file(100), "PUB: its key is of no kind tavek-tpm makes"},
        {"empty private part", signer, private_file(0), "PRIV's private part is 0 bytes, not 1 to 1550"},
        {"largest private part", signer, private_file(max_private_size), ""},
    };
    for (const auto& c : cases) {
        const auto joined = join_blob(public_file(c.area), c.private_part);
        if (c.error.empty()) {
            EXPECT_TRUE(joined) << c.name << ": " << joined.error();
        } else {
            ASSERT_FALSE(joined) << c.name;
            EXPECT_TRUE(joined.error().starts_with(c.error)) << c.name << ": " << joined.error();
        }
    }
}

TEST(BlobParts, JoinRefusesFilesThatAreNotTheStructures) {
    const Bytes pub = public_file(test::ak_area());
    const Bytes priv = private_file(100);
    Bytes pub_trailing = pub;
    pub_trailing.push_back(0);
    Bytes priv_trailing = priv;
    priv_trailing.push_back(0);
    const Bytes priv_short(priv.begin(), priv.begin() + 50);
    EXPECT_EQ(join_blob(pub_trailing, priv).error(), "PUB holds 1 bytes after its TPM2B_PUBLIC");
    EXPECT_EQ(join_blob(pub, priv_trailing).error(), "PRIV holds 1 bytes after its TPM2B_PRIVATE");
    EXPECT_EQ(join_blob(pub, priv_short).error(), "PRIV is not a TPM2B_PRIVATE (tpm2_create -r)");
    EXPECT_EQ(join_blob(Bytes{}, priv).error(), "PUB is not a TPM2B_PUBLIC (tpm2_create -u)");
}

}  // namespace
}  // namespace tavek::host
