// SPDX-License-Identifier: Apache-2.0
// WipingBuffer hands no allocation back with a byte of its contents left:
// the release observer looks at each allocation just before it is freed.
#include "backend/memory/wiping_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backend/object_blob.hpp"
#include "backend/signing/signing.hpp"

namespace tavek {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A snapshot taken just before an allocation is freed. The address is kept only for comparison and
// must not be read through, because the memory is gone once the observer returns.
struct Release {
    const std::uint8_t* address;
    std::size_t capacity;
    bool all_zero;
};

// Shared by the observer, the fixture and the story lambdas, which check it partway through. It
// has to be emptied before each scenario so that counts belong to that scenario alone.
std::vector<Release> releases;

void record_release(const std::uint8_t* bytes, std::size_t capacity) {
    // The scan covers the capacity, not the size in use, so a non-zero byte in the spare room also
    // counts as unwiped.
    releases.push_back({bytes, capacity, std::all_of(bytes, bytes + capacity, [](std::uint8_t b) { return b == 0; })});
}

// Fills the whole allocation, spare capacity included, with non-zero
// bytes, as a secret that once filled it would have.
void scribble(WipingBuffer& buffer) { std::memset(buffer.data(), 0xa5, buffer.capacity()); }

class WipedOnRelease : public ::testing::Test {
protected:
    void SetUp() override {
        releases.clear();
        testing_hooks::set_wiping_release_observer(record_release);
    }
    // Taking the observer out keeps buffers freed after the test from adding to the list.
    void TearDown() override { testing_hooks::set_wiping_release_observer(nullptr); }

    // Passes on an empty list, so callers also check that something was released.
    static void expect_all_wiped() {
        for (const Release& r : releases) {
            EXPECT_TRUE(r.all_zero) << "an allocation of " << r.capacity << " bytes was released unwiped";
        }
    }
};

const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't', '-', '8'};

// A way a buffer's storage comes to be released, and how many allocations
// the whole story releases.
struct Story {
    const char* label;
    std::function<void()> run;
    // Includes the releases made by destructors when the lambda's local buffers go out of scope.
    std::size_t released;
};

std::vector<Story> stories() {
    return {
        {"destroyed",
         [] {
             WipingBuffer b = WipingBuffer::copy_of(secret);
             scribble(b);
         },
         1},
        {"sized and written",
         [] {
             WipingBuffer b(100);
             std::memset(b.data(), 0x11, b.size());
         },
         1},
        {"cleared",
         [] {
             WipingBuffer b = WipingBuffer::copy_of(secret);
             scribble(b);
             b.clear();
             // clear() has to free at once. The story's total of 1 then shows that the destructor
             // has nothing left to release.
             EXPECT_EQ(releases.size(), 1u);
         },
         1},
        // Growing moves the bytes: the old allocation goes back at once.
        {"grown by append",
         [] {
             WipingBuffer b = WipingBuffer::copy_of(secret);
             scribble(b);
             b.append(secret);
             // The contents go from 8 to 16 to 116 bytes. Both appends are expected to reallocate,
             // giving two releases, and the destructor gives the third.
             b.append(Bytes(100, 0x42));
             scribble(b);
         },
         3},
        {"grown by one byte, spare capacity used",
         [] {
             WipingBuffer b = WipingBuffer::copy_of(secret);
             const std::uint8_t one = 0x77;
             b.append({&one, 1});
             // Proves there is spare room beyond the 9 bytes in use. The scribble below fills it,
             // so wiping only the used size would leave 0xa5 bytes behind.
             EXPECT_GT(b.capacity(), b.size());
             scribble(b);
         },
         2},
        {"move-assigned over",
         [] {
             WipingBuffer target = WipingBuffer::copy_of(secret);
             scribble(target);
             WipingBuffer source = WipingBuffer::copy_of(Bytes(40, 0x99));
             scribble(source);
             // The target's old storage is the first release. The 40-byte storage it takes over is
             // the second, at scope end, and the emptied source adds none.
             target = std::move(source);
             EXPECT_EQ(releases.size(), 1u) << "the overwritten storage goes back at the assignment";
         },
         2},
        {"moved out of",
         [] {
             WipingBuffer source = WipingBuffer::copy_of(secret);
             scribble(source);
             WipingBuffer target(std::move(source));
             EXPECT_TRUE(releases.empty());
         },
         1},
        {"moved into itself",
         [] {
             WipingBuffer b = WipingBuffer::copy_of(secret);
             scribble(b);
             // Moving through a reference avoids writing a plain self-move, which compilers can
             // warn about.
             WipingBuffer& alias = b;
             b = std::move(alias);
             // A self-move must neither free the storage nor lose the contents' size.
             EXPECT_TRUE(releases.empty());
             ASSERT_EQ(b.size(), secret.size());
         },
         1},
    };
}

TEST_F(WipedOnRelease, EveryAllocationIsZeroWhenReleased) {
    for (const Story& story : stories()) {
        SCOPED_TRACE(story.label);
        // SetUp runs once per test, not once per story, so the loop has to reset the list itself.
        releases.clear();
        story.run();
        EXPECT_EQ(releases.size(), story.released);
        expect_all_wiped();
    }
}

TEST_F(WipedOnRelease, TheWholeCapacityIsReported) {
    const std::uint8_t* address = nullptr;
    std::size_t capacity = 0;
    {
        WipingBuffer b = WipingBuffer::copy_of(secret);
        const std::uint8_t one = 1;
        b.append({&one, 1});
        // Read after the append, since growth may move the bytes. The pointer dangles once the
        // block ends and is only compared.
        address = b.data();
        capacity = b.capacity();
    }
    ASSERT_FALSE(releases.empty());
    // The last entry is the destructor's release; growth may have recorded an earlier one.
    EXPECT_EQ(releases.back().address, address);
    EXPECT_EQ(releases.back().capacity, capacity);
}

Bytes signer_blob_with(const Bytes& private_part, bool corrupt_public) {
    TPMT_PUBLIC area = ecdsa_key_template(false);
    area.unique.ecc.x.size = 32;
    area.unique.ecc.y.size = 32;
    Result<HeapBuffer> marshalled = marshal_public_area(area);
    EXPECT_TRUE(marshalled.has_value());
    Bytes public_bytes(marshalled->bytes().begin(), marshalled->bytes().end());
    if (corrupt_public) {
        // Dropping the last byte cuts the public area short. Encoding is still expected to
        // succeed, so the error surfaces only in decoding.
        public_bytes.resize(public_bytes.size() - 1);
    }
    Result<HeapBuffer> blob = encode_object_blob(private_part, public_bytes);
    EXPECT_TRUE(blob.has_value());
    return {blob->bytes().begin(), blob->bytes().end()};
}

// The decoder's copy of a private part is wiped whether it is handed out
// or dropped because the public area behind it is bad.
TEST_F(WipedOnRelease, DecodedPrivatePartIsWiped) {
    const Bytes private_part(120, 0x5a);
    for (bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "public area cut off" : "good blob");
        releases.clear();
        {
            // The inner block destroys the decoded result before the list is checked. With the bad
            // blob, the decoder must already have dropped its private copy on the error path.
            Result<ObjectBlob> decoded = decode_object_blob(signer_blob_with(private_part, corrupt), BlobKind::Signer);
            EXPECT_EQ(decoded.has_value(), !corrupt);
        }
        ASSERT_FALSE(releases.empty());
        // At least one release must be big enough for the 120-byte private part; otherwise smaller
        // wiped buffers alone could make the test pass.
        EXPECT_TRUE(std::any_of(releases.begin(), releases.end(), [&](const Release& r) {
            return r.capacity >= private_part.size();
        })) << "the private copy was not released through the wiping path";
        expect_all_wiped();
    }
}

}  // namespace
}  // namespace tavek
