// SPDX-License-Identifier: Apache-2.0
// The object blob codec: what decode_object_blob refuses, with which words
// for each kind, and that blobs written from the library's own templates
// come back as they went in.
#include "backend/object_blob.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <tss2/tss2_mu.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/rc_text.hpp"
#include "backend/sealing/sealing.hpp"
#include "backend/signing/signing.hpp"

namespace tavek {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joined to "public: " in malformed_blobs. The whole message is compared for equality, so even a
// change to the final full stop in the library's text shows up here.
constexpr const char* bad_value = "the provided parameter is invalid for that type.";

// Least significant byte first, the order of the blob's own length prefix; the marshalled fields
// behind it are big-endian. The casts keep the low eight bits: 1551 is 0x60f and becomes 0f 06 00
// 00.
Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// The left side is taken by value, so ecc and private_part stay unchanged while one row after
// another is joined from them.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Counts upward and wraps at 256, so filled(1551, 1) holds 0 at index 255. Neighbouring bytes
// differ, so a part that is shifted or cut at the wrong place compares unequal.
Bytes filled(std::size_t n, std::uint8_t first) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(first + i);
    }
    return out;
}

// A buffer of the struct's size is enough, because the marshalled form has no padding and carries
// just the selected union members. The marshaller moves offset from 0 to the count of bytes
// written, and the result is cut there.
Bytes marshal(const TPMT_PUBLIC& area) {
    std::uint8_t buffer[sizeof(TPMT_PUBLIC)];
    std::size_t offset = 0;
    TSS2_RC rc = Tss2_MU_TPMT_PUBLIC_Marshal(&area, buffer, sizeof buffer, &offset);
    EXPECT_EQ(rc, TSS2_RC_SUCCESS);
    return Bytes(buffer, buffer + offset);
}

// The public areas the library writes: its templates with the unique
// field filled as the TPM fills it.
TPMT_PUBLIC sealed_public() {
    TPMT_PUBLIC area = sealed_object_template();
    area.unique.keyedHash.size = 32;
    Bytes digest = filled(32, 0xa0);
    std::copy(digest.begin(), digest.end(), area.unique.keyedHash.buffer);
    return area;
}

// x and y get different starting bytes so that swapped coordinates would show. They are counted-up
// bytes, not a point computed from a key.
TPMT_PUBLIC ecc_public(bool restricted) {
    TPMT_PUBLIC area = ecdsa_key_template(restricted);
    area.unique.ecc.x.size = 32;
    area.unique.ecc.y.size = 32;
    Bytes x = filled(32, 0x10);
    Bytes y = filled(32, 0x80);
    std::copy(x.begin(), x.end(), area.unique.ecc.x.buffer);
    std::copy(y.begin(), y.end(), area.unique.ecc.y.buffer);
    return area;
}

// Works on its own copy and changes the struct before marshalling, which suits values the
// marshaller lets through. Selectors it refuses have to go through patched instead.
TPMT_PUBLIC with(TPMT_PUBLIC area, const std::function<void(TPMT_PUBLIC&)>& change) {
    change(area);
    return area;
}

// `bytes` with the big-endian 16-bit field at `offset` set to `value`.
Bytes patched(Bytes bytes, std::size_t offset, std::uint16_t value) {
    // at() throws when the field does not fit, so a wrong offset ends the test instead of writing
    // outside the vector. patched(ecc, 10, 0x0099) sets byte 10 to 0x00 and byte 11 to 0x99.
    bytes.at(offset) = static_cast<std::uint8_t>(value >> 8);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value);
    return bytes;
}

// Kinds other than Sealed share "signer ", which is what lets the AttestationKey instantiation
// reuse the same rows.
std::string words(BlobKind kind) { return kind == BlobKind::Sealed ? "sealed " : "signer "; }

// The cause the unmarshaller gives for a public area of zero bytes.
std::string empty_public_cause() {
    TPMT_PUBLIC area{};
    std::size_t offset = 0;
    // An array cannot have zero elements, so one unused byte supplies a real address; the refusal
    // then comes from the size 0 and not from a null pointer.
    const std::uint8_t none[1] = {};
    TSS2_RC rc = Tss2_MU_TPMT_PUBLIC_Unmarshal(none, 0, &offset, &area);
    EXPECT_NE(rc, TSS2_RC_SUCCESS);
    return rc_text(rc);
}

// One refused blob. The failure text leaves out the kind's prefix, so one table serves each kind
// and the test puts words(kind) in front.
struct Malformed {
    const char* label;
    Bytes blob;
    std::string failure;  // after "sealed " / "signer "
};

std::vector<Malformed> malformed_blobs() {
    // The patched offsets below follow this layout: type 0, nameAlg 2, attributes 4, empty policy
    // 8, symmetric 10, scheme 12 with its hash at 14, curve 16, KDF 18, unique 20. Two coordinates
    // of 2 + 32 bytes bring it to 88. A template that gains a policy or a symmetric cipher moves
    // the later offsets.
    const Bytes ecc = marshal(ecc_public(false));
    // Here the scheme follows the empty policy at offset 10 and the digest's size field is at 12,
    // so the total is 12 + 2 + 32 = 46 bytes.
    const Bytes sealed = marshal(sealed_public());
    // Forty bytes lie well under the 1550 limit, so rows using this part get past the private
    // checks and fail on the public area.
    const Bytes private_part = filled(40, 1);
    const std::string public_bad_value = std::string("public: ") + bad_value;
    return {
        {"zero bytes", {}, "blob too short"},
        {"one byte", {0x00}, "blob too short"},
        {"two bytes", {0x00, 0x00}, "blob too short"},
        {"three bytes", {0x00, 0x00, 0x00}, "blob too short"},
        {"nothing after L = 0", le32(0), "public: " + empty_public_cause()},
        {"private part one byte short", le32(40) + filled(39, 1), "blob truncated"},
        // 4 + L would wrap to 3 in 32 bits.
        {"L = 2^32 - 1", le32(0xffffffff) + ecc, "blob truncated"},
        {"L = 2^32 - 4", le32(0xfffffffc) + ecc, "blob truncated"},
        // Truncation is found before the size limit.
        {"L = 1551, cut off", le32(1551) + filled(1550, 1), "blob truncated"},
        {"L = 1551", le32(1551) + filled(1551, 1) + ecc, "private: parameter provided is of the wrong size"},
        {"L = 65535", le32(65535) + Bytes(65535, 7) + ecc, "private: parameter provided is of the wrong size"},
        {"public area cut off", le32(40) + private_part + Bytes(ecc.begin(), ecc.end() - 1),
         "public: " +
             [] {
                 TPMT_PUBLIC area{};
                 // Unmarshalling the same shortened area directly yields the expected cause, so
                 // the row follows the wording of the installed tpm2-tss.
                 Bytes cut = marshal(ecc_public(false));
                 cut.pop_back();
                 std::size_t offset = 0;
                 return rc_text(Tss2_MU_TPMT_PUBLIC_Unmarshal(cut.data(), cut.size(), &offset, &area));
             }()},
        // Selectors the unmarshaller does not know, set in the marshalled
        // bytes (the marshaller refuses them): type, then ECC symmetric,
        // scheme and KDF, then the keyed-hash scheme.
        {"public type 0x0002", le32(40) + private_part + patched(ecc, 0, 0x0002), public_bad_value},
        {"unknown symmetric algorithm", le32(40) + private_part + patched(ecc, 10, 0x0099), public_bad_value},
        {"unknown ECC scheme", le32(40) + private_part + patched(ecc, 12, 0x0099), public_bad_value},
        {"unknown KDF", le32(40) + private_part + patched(ecc, 18, 0x0099), public_bad_value},
        {"unknown keyed-hash scheme", le32(40) + private_part + patched(sealed, 10, 0x0099), public_bad_value},
        // Values the unmarshaller takes as they come.
        {"unknown nameAlg",
         le32(40) + private_part + marshal(with(ecc_public(false), [](TPMT_PUBLIC& a) { a.nameAlg = 0x0099; })),
         public_bad_value},
        {"no nameAlg on the sealed object",
         le32(40) + private_part + marshal(with(sealed_public(), [](TPMT_PUBLIC& a) { a.nameAlg = TPM2_ALG_ERROR; })),
         public_bad_value},
        {"unknown curve",
         le32(40) + private_part +
             marshal(with(ecc_public(false), [](TPMT_PUBLIC& a) { a.parameters.eccDetail.curveID = 0x0099; })),
         public_bad_value},
        {"RSA scheme on an ECC key",
         le32(40) + private_part +
             marshal(with(ecc_public(false),
                          [](TPMT_PUBLIC& a) { a.parameters.eccDetail.scheme.scheme = TPM2_ALG_RSASSA; })),
         public_bad_value},
    };
}

class MalformedBlob : public ::testing::TestWithParam<BlobKind> {};

TEST_P(MalformedBlob, IsRefusedWithTheKindsWords) {
    const BlobKind kind = GetParam();
    for (const Malformed& m : malformed_blobs()) {
        SCOPED_TRACE(m.label);
        // Kept to show that a refusal leaves the caller's bytes alone.
        const Bytes before = m.blob;
        Result<ObjectBlob> decoded = decode_object_blob(m.blob, kind);
        // Must stop here on a blob that was accepted, since error() has no meaning then. It also
        // ends the loop, so later rows are not tried.
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), words(kind) + m.failure);
        EXPECT_EQ(m.blob, before) << "the blob was modified";
    }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, MalformedBlob, ::testing::Values(BlobKind::Sealed, BlobKind::Signer),
                         [](const ::testing::TestParamInfo<BlobKind>& kind) {
                             return kind.param == BlobKind::Sealed ? "Sealed" : "Signer";
                         });
// An attestation-key blob is read with the signer's words.
INSTANTIATE_TEST_SUITE_P(AttestationKey, MalformedBlob, ::testing::Values(BlobKind::AttestationKey));

// A blob the library writes, decoded again.
struct Written {
    const char* label;
    TPMT_PUBLIC area;
    // Expected marshalled length, written as a number so that a template change that alters the
    // stored layout is noticed: 46 for the sealed area, 88 for the ECC ones.
    std::size_t public_size;
    std::size_t private_size;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of dumping the
// raw bytes of the struct.
void PrintTo(const Written& w, std::ostream* os) { *os << w.label; }

std::vector<Written> written_blobs() {
    return {
        {"sealed", sealed_public(), 46, 200},
        {"signer", ecc_public(false), 88, 142},
        {"attestation key", ecc_public(true), 88, 142},
        {"empty private part", ecc_public(false), 88, 0},
        {"largest private part", sealed_public(), 46, 1550},
    };
}

class WrittenBlob : public ::testing::TestWithParam<Written> {};

TEST_P(WrittenBlob, DecodesToWhatWasWritten) {
    const Written& w = GetParam();
    Result<HeapBuffer> marshalled = marshal_public_area(w.area);
    ASSERT_TRUE(marshalled.has_value()) << marshalled.error();
    ASSERT_EQ(marshalled->size(), w.public_size);
    const Bytes public_bytes(marshalled->bytes().begin(), marshalled->bytes().end());
    // Checks the library's marshalling against a direct call to the tpm2-tss marshaller.
    EXPECT_EQ(public_bytes, marshal(w.area));

    const Bytes private_bytes = filled(w.private_size, 0x33);
    Result<HeapBuffer> blob = encode_object_blob(private_bytes, public_bytes);
    ASSERT_TRUE(blob.has_value()) << blob.error();
    const Bytes blob_bytes(blob->bytes().begin(), blob->bytes().end());
    // The layout is put together by hand here, independent of the encoder: for the sealed row 4 +
    // 200 + 46 = 250 bytes.
    EXPECT_EQ(blob_bytes, le32(static_cast<std::uint32_t>(w.private_size)) + private_bytes + public_bytes);

    // Both kinds read the one layout; trailing bytes change nothing.
    for (BlobKind kind : {BlobKind::Sealed, BlobKind::Signer}) {
        for (const Bytes& trailer : {Bytes{}, Bytes{0x00}, Bytes(300, 0xee)}) {
            SCOPED_TRACE(words(kind) + "with " + std::to_string(trailer.size()) + " trailing bytes");
            Result<ObjectBlob> decoded = decode_object_blob(blob_bytes + trailer, kind);
            ASSERT_TRUE(decoded.has_value()) << decoded.error();
            EXPECT_EQ(Bytes(decoded->private_part.bytes().begin(), decoded->private_part.bytes().end()), private_bytes);
            // Compared in marshalled form, because the struct's padding and unselected union bytes
            // carry no meaning and may differ.
            EXPECT_EQ(marshal(decoded->public_area), public_bytes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LibraryTemplates, WrittenBlob, ::testing::ValuesIn(written_blobs()),
                         [](const ::testing::TestParamInfo<Written>& w) {
                             std::string name = w.param.label;
                             // GoogleTest accepts letters, digits and underscores in a test name,
                             // so "attestation key" has to become "attestation_key".
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(ObjectBlobDecode, PrivateLimitIsInclusive) {
    const Bytes ecc = marshal(ecc_public(false));
    // Together with the "L = 1551" row of malformed_blobs this pins the limit from both sides.
    Result<ObjectBlob> decoded = decode_object_blob(le32(1550) + filled(1550, 9) + ecc, BlobKind::Signer);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->private_part.size(), 1550u);
}

// The length field is 32 bits: a longer private part cannot be written.
// The span lies over reserved address space that is never touched.
TEST(ObjectBlobEncode, RefusesAPrivatePartBeyond32Bits) {
    // One more than 32 bits can hold. Narrowed to 32 bits it would be 0, so the size has to be
    // checked before it is narrowed. The shift needs a 64-bit size_t.
    const std::size_t size = std::size_t{1} << 32;
    // With PROT_NONE a read of the region crashes the test, so passing also shows that the size is
    // refused before a byte is copied.
    void* region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    const Bytes ecc = marshal(ecc_public(false));
    Result<HeapBuffer> blob = encode_object_blob({static_cast<const std::uint8_t*>(region), size}, ecc);
    // Released before the assertion below, which returns from the test when it fails.
    munmap(region, size);
    ASSERT_FALSE(blob.has_value());
    EXPECT_EQ(blob.error(), "private blob too large");
}

}  // namespace
}  // namespace tavek
