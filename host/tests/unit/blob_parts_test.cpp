// SPDX-License-Identifier: Apache-2.0
// A blob as the pub.bin and priv.bin of tpm2-tools, and back: the bytes
// tpm2_load reads, and the objects no command of tavek-tpm could use.
#include "formats/blob_parts.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_mu.h>

#include <string>

#include "test_blobs.hpp"

namespace tavek::host {
namespace {

using test::Bytes;

TEST(BlobParts, SplitGivesSizedStructuresAndJoinGivesTheBlobBack) {
    // 44 is the smallest private part join_blob() takes and max_private_size the largest, so the
    // round trip covers both ends and a size between.
    for (const std::size_t private_size : {std::size_t{44}, std::size_t{126}, max_private_size}) {
        const Bytes blob = test::blob_of(test::ak_area(), private_size);
        const auto parts = split_blob(blob);
        ASSERT_TRUE(parts) << parts.error();
        // Each file starts with its big-endian size field and holds nothing more.
        ASSERT_EQ(parts->private_part.size(), 2 + private_size);
        // The shift binds before the or, and both bytes are promoted to int, hence the cast on the
        // right. For 1550 the bytes are 0x06 and 0x0E: 6 * 256 + 14.
        EXPECT_EQ(parts->private_part[0] << 8 | parts->private_part[1], static_cast<int>(private_size));
        // A blob has four bytes that belong to neither part, and the file gains a size field of
        // two, so the public file is the blob less those four bytes and the private part, plus
        // two.
        EXPECT_EQ(parts->public_part.size(), 2 + blob.size() - 4 - private_size);
        // The public part comes first. Both arguments are byte strings, so swapping them would
        // still compile.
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

// A TPM2B_PRIVATE of `size` bytes whose buffer starts with an integrity
// HMAC of `integrity` bytes, as the TPM's do (32 under the storage primary).
Bytes private_file(std::size_t size, std::size_t integrity = 32) {
    // Big-endian, so 100 becomes 0x00 0x64. The casts keep 16 bits, so size must stay below 65536.
    Bytes file = {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    file.resize(2 + size, 0x5A);
    // With 0 or 1 bytes there is no room for the integrity size, and writing file[3] would run
    // past the end of the vector.
    if (size >= 2) {
        // Only the size field is written; the bytes after it stay 0x5A. A row can therefore claim
        // an HMAC longer than the file, as 0xFFFF does.
        file[2] = static_cast<std::uint8_t>(integrity >> 8);
        file[3] = static_cast<std::uint8_t>(integrity);
    }
    return file;
}

Bytes public_file(const TPMT_PUBLIC& area) {
    // size stays 0 here: the marshalling function works out the size field and writes it ahead of
    // the area.
    TPM2B_PUBLIC sized{};
    sized.publicArea = area;
    Bytes file(sizeof(TPM2B_PUBLIC));
    std::size_t offset = 0;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // be used in a function that returns Bytes.
    EXPECT_EQ(Tss2_MU_TPM2B_PUBLIC_Marshal(&sized, file.data(), file.size(), &offset), TSS2_RC_SUCCESS);
    // Cuts the buffer to what was written. Left at full length, the file would have bytes after
    // its TPM2B_PUBLIC, which join_blob() refuses.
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
        // Compared as a prefix, so a row may give only the start of a long message.
        std::string error;  // "" when it joins
    };
    // Takes the area by value, so each row changes its own copy and signer and ak stay as they are
    // for the next row.
    auto with = [](TPMT_PUBLIC area, auto change) {
        change(area);
        return area;
    };
    // A refused row makes one change to a pair that joins. The signer's attributes are 0x00040072,
    // so setting bit 0 gives the 0x00040073 in the message. The private part needs 2 bytes of
    // integrity size, 32 of HMAC and at least 10 for the sensitive area: 44 joins and 43 does not.
    // A null scheme joins for a signer but not for an attestation key.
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
        // A key that is or was outside the TPM.
        {"imported signer (no fixedTPM)",
         with(signer, [](TPMT_PUBLIC& a) { a.objectAttributes &= ~TPMA_OBJECT_FIXEDTPM; }), private_file(100),
         "PUB: the object lacks fixedTPM, so its key may exist outside this TPM"},
        {"duplicable attestation key", with(ak, [](TPMT_PUBLIC& a) { a.objectAttributes &= ~TPMA_OBJECT_FIXEDPARENT; }),
         private_file(100), "PUB: the object lacks fixedParent, so its key may exist outside this TPM"},
        {"signer whose key was handed in",
         with(signer, [](TPMT_PUBLIC& a) { a.objectAttributes &= ~TPMA_OBJECT_SENSITIVEDATAORIGIN; }),
         private_file(100), "PUB: the object lacks sensitiveDataOrigin, so its key may exist outside this TPM"},
        {"attestation key whose key was handed in",
         with(ak, [](TPMT_PUBLIC& a) { a.objectAttributes &= ~TPMA_OBJECT_SENSITIVEDATAORIGIN; }), private_file(100),
         "PUB: the object lacks sensitiveDataOrigin"},
        // What TPM2_Load would refuse.
        {"reserved attribute bit 0", with(signer, [](TPMT_PUBLIC& a) { a.objectAttributes |= 0x1; }), private_file(100),
         "PUB: its attributes 0x00040073 set reserved bits (0x00000001), which the TPM refuses"},
        {"reserved attribute bit 19", with(ak, [](TPMT_PUBLIC& a) { a.objectAttributes |= 0x80000; }),
         private_file(100), "PUB: its attributes "},
        {"nameAlg of no hash", with(signer, [](TPMT_PUBLIC& a) { a.nameAlg = TPM2_ALG_AES; }), private_file(100),
         "PUB: its nameAlg 0x0006 is no hash algorithm a TPM offers"},
        {"nameAlg SHA-384", with(signer, [](TPMT_PUBLIC& a) { a.nameAlg = TPM2_ALG_SHA384; }), private_file(100), ""},
        {"authPolicy of another size", with(signer, [](TPMT_PUBLIC& a) { a.authPolicy.size = 20; }), private_file(100),
         "PUB: its authPolicy is 20 bytes, neither empty nor a digest of its nameAlg (32)"},
        {"authPolicy of the nameAlg's size", with(signer, [](TPMT_PUBLIC& a) { a.authPolicy.size = 32; }),
         private_file(100), ""},
        {"integrity HMAC of 20 bytes", signer, private_file(100, 20),
         "PRIV: its private part's integrity HMAC is 20 bytes, not the 32 of the SHA-256 storage primary"},
        {"integrity size past the end", signer, private_file(100, 0xFFFF),
         "PRIV: its private part's integrity HMAC is 65535 bytes"},
        {"one byte only", signer, private_file(1), "PRIV: its private part holds no integrity size"},
        {"no room for a sensitive area", signer, private_file(43),
         "PRIV: its private part is 43 bytes, too short for the integrity HMAC and a sensitive area"},
        {"smallest private part", signer, private_file(44), ""},
        {"largest private part", signer, private_file(max_private_size), ""},
    };
    for (const auto& c : cases) {
        const auto joined = join_blob(public_file(c.area), c.private_part);
        // An empty error must be told apart first, since starts_with("") holds for any message.
        if (c.error.empty()) {
            EXPECT_TRUE(joined) << c.name << ": " << joined.error();
        } else {
            // Fatal, so that error() below is not read from a result that holds a value; the rows
            // after it then do not run.
            ASSERT_FALSE(joined) << c.name;
            EXPECT_TRUE(joined.error().starts_with(c.error)) << c.name << ": " << joined.error();
        }
    }
}

TEST(BlobParts, JoinRefusesFilesThatAreNotTheStructures) {
    const Bytes pub = public_file(test::ak_area());
    const Bytes priv = private_file(100);
    Bytes pub_trailing = pub;
    // The size field still covers only the structure, so the added zero is left over and counted
    // as 1 byte.
    pub_trailing.push_back(0);
    Bytes priv_trailing = priv;
    priv_trailing.push_back(0);
    // Cut to 50 bytes: the size field says 100, but only 48 bytes follow it.
    const Bytes priv_short(priv.begin(), priv.begin() + 50);
    EXPECT_EQ(join_blob(pub_trailing, priv).error(), "PUB holds 1 bytes after its TPM2B_PUBLIC");
    EXPECT_EQ(join_blob(pub, priv_trailing).error(), "PRIV holds 1 bytes after its TPM2B_PRIVATE");
    EXPECT_EQ(join_blob(pub, priv_short).error(), "PRIV is not a TPM2B_PRIVATE (tpm2_create -r)");
    EXPECT_EQ(join_blob(Bytes{}, priv).error(), "PUB is not a TPM2B_PUBLIC (tpm2_create -u)");
}

}  // namespace
}  // namespace tavek::host
