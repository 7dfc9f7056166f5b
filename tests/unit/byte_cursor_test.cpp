// SPDX-License-Identifier: Apache-2.0
// The one reader and writer of bytes: both byte orders, and every read
// that would run past the end yields nothing and leaves the cursor alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "backend/byte_cursor.hpp"

namespace tavek {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteCursor, ReadsBothOrdersAndStopsAtTheEnd) {
    const Bytes bytes = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0e, 0x01, 0x02, 0x03, 0x04, 0xaa};
    ByteReader r(bytes);
    EXPECT_EQ(r.u16(), 0x8001);
    EXPECT_EQ(r.u32(), 0x0000000eu);
    EXPECT_EQ(r.pos(), 6u);
    EXPECT_EQ(r.u32_le(), 0x04030201u);
    EXPECT_EQ(r.left(), 1u);
    // Not enough for any of these: nothing is taken.
    EXPECT_FALSE(r.u16());
    EXPECT_FALSE(r.u32());
    EXPECT_FALSE(r.u32_le());
    EXPECT_FALSE(r.bytes(2));
    EXPECT_FALSE(r.skip(2));
    EXPECT_EQ(r.pos(), 10u);
    EXPECT_EQ(r.u8(), 0xaa);
    EXPECT_FALSE(r.u8());
    EXPECT_TRUE(r.rest().empty());
}

TEST(ByteCursor, TakesSpansAndSkips) {
    const Bytes bytes = {1, 2, 3, 4, 5};
    ByteReader r(bytes);
    ASSERT_TRUE(r.skip(1));
    const auto two = r.bytes(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(Bytes(two->begin(), two->end()), (Bytes{2, 3}));
    EXPECT_EQ(Bytes(r.rest().begin(), r.rest().end()), (Bytes{4, 5}));
    EXPECT_FALSE(r.bytes(std::uint64_t{1} << 40));
    EXPECT_EQ(r.left(), 2u);
}

TEST(ByteCursor, WritesInTheTpmsOrder) {
    const Bytes tail = {0xde, 0xad};
    EXPECT_EQ(ByteWriter().u16(0x8002).u32(0x0000016b).u8(7).bytes(tail).take(),
              (Bytes{0x80, 0x02, 0x00, 0x00, 0x01, 0x6b, 0x07, 0xde, 0xad}));
    std::uint8_t out[4];
    put_be32(out, 0x01020304);
    EXPECT_EQ(be32(out), 0x01020304u);
    EXPECT_EQ(be16(out + 2), 0x0304);
}

}  // namespace
}  // namespace tavek
