// SPDX-License-Identifier: Apache-2.0
// The daemon takes apart whatever a client writes: malformed commands must
// give what can be read and never read past the end; the control files read
// numbers one way.
#include "control/control_text.hpp"
#include "stages/faults/faults.hpp"
#include "stages/mutation/mutations.hpp"
#include "stages/spread/spread.hpp"
#include "wire.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <initializer_list>
#include <string>

namespace tavek::swtpm {
namespace {

// Builds a message byte by byte in the big-endian order TPM structures use. The writers return the
// object itself so that calls chain, and the wider ones are made of the narrower: u16(0x8002)
// appends 80, then 02.
struct Bytes {
    std::vector<std::uint8_t> b;
    Bytes& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Bytes& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
    Bytes& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
};

// NV_Read with a password session: header, 2 handles, auth area, size, offset.
Bytes nv_read(std::uint32_t auth_size_field) {
    Bytes c;
    // The header's size field stays 0, so the parser has to go by the bytes it is given and not by
    // that field. Header and handles take 10 + 8 = 18 bytes.
    c.u16(0x8002).u32(0).u32(TPM2_CC_NV_Read).u32(TPM2_RH_OWNER).u32(0x01C0000A);
    // Only the area's size is the caller's choice. The session behind it is fixed at 4 + 2 + 1 + 2
    // = 9 bytes, so 9 is the honest value; the session ends at byte 31 and the command at 35.
    c.u32(auth_size_field).u32(TPM2_RH_PW).u16(0).u8(0x01).u16(0);
    c.u16(1024).u16(2048);
    return c;
}

TEST(WireParseTest, WholeCommandYieldsEveryPart) {
    auto c = nv_read(9).b;
    auto v = parse_command(c);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->handles, (std::vector<std::uint32_t>{TPM2_RH_OWNER, 0x01C0000A}));
    ASSERT_EQ(v->sessions.size(), 1u);
    EXPECT_EQ(v->sessions[0].handle, TPM2_RH_PW);
    EXPECT_EQ(v->sessions[0].attributes, 0x01);
    EXPECT_EQ(v->nv_size, 1024);
    EXPECT_EQ(v->nv_offset, 2048);
}

TEST(WireParseTest, CommandsCutShortGiveWhatPrecedesTheCut) {
    const auto whole = nv_read(9).b;
    struct Case {
        size_t length;
        size_t handles;
        size_t sessions;
        bool nv_size;
    };
    // The cuts follow the layout: the header ends at 10, the handles at 14 and 18, the area's size
    // at 22, the session at 31, nv_size at 33. Length 16 keeps one handle and drops the half
    // second one; 29 loses the session because its last 2 bytes are gone.
    for (const Case& c : {Case{10, 0, 0, false}, Case{16, 1, 0, false}, Case{18, 2, 0, false}, Case{25, 2, 0, false},
                          Case{29, 2, 0, false}, Case{31, 2, 1, false}, Case{33, 2, 1, true}}) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(c.length));
        auto v = parse_command(cut);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->handles.size(), c.handles);
        EXPECT_EQ(v->sessions.size(), c.sessions);
        EXPECT_EQ(v->nv_size.has_value(), c.nv_size);
        EXPECT_FALSE(v->nv_offset);
    }
    // Nine bytes are less than a header, the one case here that gives no result at all instead of
    // a partial one.
    EXPECT_FALSE(parse_command(std::vector<std::uint8_t>(whole.begin(), whole.begin() + 9)));
}

TEST(WireParseTest, AuthorizationAreaThatLiesAboutItsSize) {
    // The session takes 9 bytes; 4 bytes of parameters follow the area.
    struct Case {
        std::uint32_t auth_size;
        size_t sessions;
    };
    // The area starts at byte 22 of 35, so 13 reaches exactly the end and 14 goes one past it,
    // which drops the session. Sizes under 9 cannot hold the session; 10 holds it with a byte to
    // spare. With 0xffffffff, a 32-bit sum of start and size would wrap to 21 and look in range.
    for (const Case& c :
         {Case{0, 0}, Case{5, 0}, Case{8, 0}, Case{10, 1}, Case{13, 1}, Case{14, 0}, Case{0xffffffff, 0}}) {
        SCOPED_TRACE(c.auth_size);
        auto v = parse_command(nv_read(c.auth_size).b);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->sessions.size(), c.sessions);
    }
}

TEST(WireParseTest, UnknownCommandHasNoHandles) {
    Bytes c;
    // The last four bytes could be read as a handle; they must not be reported when the command
    // code is not known to take one.
    c.u16(0x8001).u32(0).u32(0x00001234).u32(0x80000000);
    auto v = parse_command(c.b);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->handles.empty());
}

TEST(WireParseTest, ResponseHandleOnlyForSuccessOfCommandsThatReturnOne) {
    Bytes ok;
    // A response does not carry its command's code, so the caller passes it: the same 14 bytes
    // hold a handle for one command and none for another.
    ok.u16(0x8001).u32(14).u32(0).u32(0x80000001);
    Bytes failed;
    failed.u16(0x8001).u32(10).u32(TPM2_RC_FAILURE);
    EXPECT_EQ(parse_response(ok.b, TPM2_CC_CreatePrimary)->handle, 0x80000001u);
    EXPECT_FALSE(parse_response(ok.b, TPM2_CC_GetRandom)->handle);
    EXPECT_FALSE(parse_response(failed.b, TPM2_CC_CreatePrimary)->handle);
}

// One reading of numbers for every control file: a word is a number only
// as a whole, decimal or 0x-hexadecimal, and within 64 bits.
TEST(ControlNumberTest, WholeWordsOnly) {
    const struct {
        const char* word = nullptr;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"7", 7},
        {"4096", 4096},
        {"0x1c4", 0x1c4},
        {"0X1C4", 0x1c4},
        {"18446744073709551615", UINT64_MAX},
        {"0xffffffffffffffff", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // one past 64 bits
        {"0x10000000000000000", std::nullopt},
        {"", std::nullopt},
        {"x", std::nullopt},
        {"0x", std::nullopt},
        {"12x", std::nullopt},
        {"010", std::nullopt},  // not octal, not ten: refused
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"0x1g", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(parse_number(c.word), c.value);
    }
}

TEST(ControlNumberTest, RangeIsCheckedAndNamedInTheMessage) {
    // Both limits belong to the range: 65535 passes against 0xffff and 65536 does not, and 1
    // passes as the lowest NTH.
    EXPECT_EQ(parse_number("65535", "private-size", 0, 0xffff), 65535u);
    EXPECT_FALSE(parse_number("65536", "private-size", 0, 0xffff));
    EXPECT_EQ(parse_number("1", "NTH", 1, 9), 1u);
    const auto too_big = parse_number("70000", "private-size", 0, 0xffff);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "private-size: 70000 is out of range (0 to 65535)");
    const auto too_small = parse_number("0", "NTH", 1, 9);
    ASSERT_FALSE(too_small);
    EXPECT_EQ(too_small.error(), "NTH: 0 is out of range (1 to 9)");
    const auto not_a_number = parse_number("x", "private-size", 0, 0xffff);
    ASSERT_FALSE(not_a_number);
    EXPECT_EQ(not_a_number.error(), "private-size: 'x' is not a number (decimal, or 0x and hexadecimal digits)");
}

// Every table refuses a bad number with a message, and arms nothing.
TEST(ControlNumberTest, TablesRefuseBadNumbers) {
    // The words after arm are CC, NTH and RC, and each row spoils one of them; 0x100000000 is the
    // first value past 32 bits.
    const struct {
        const char* line;
        const char* message;
    } fault_cases[] = {
        {"arm 0x17b 0 0x101 instead", "NTH: 0 is out of range"},
        {"arm 0x100000000 1 0x101 instead", "CC: 0x100000000 is out of range"},
        {"arm 0x17b 1 0x1000000000 after", "RC: 0x1000000000 is out of range"},
        {"arm 0x17b one 0x101 after", "NTH: 'one' is not a number"},
    };
    for (const auto& c : fault_cases) {
        SCOPED_TRACE(c.line);
        FaultTable t;
        std::string error;
        EXPECT_FALSE(t.apply(c.line, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_TRUE(t.text().empty());
    }
    MutationTable mutations;
    SpreadTable spread;
    // The calls below share this string, but each check looks for a field and value of its own, so
    // a message left from an earlier call cannot satisfy it.
    std::string error;
    EXPECT_FALSE(mutations.apply("arm 0x17b 1 flip 1x", error));
    EXPECT_NE(error.find("COUNT: '1x' is not a number"), std::string::npos) << error;
    EXPECT_FALSE(mutations.apply("arm 0x17b 010 flip", error));
    EXPECT_NE(error.find("SEED: '010' is not a number"), std::string::npos) << error;
    EXPECT_TRUE(mutations.text().empty());
    EXPECT_FALSE(spread.apply("arm 101 1", error));
    EXPECT_NE(error.find("PERCENT: 101 is out of range (0 to 100)"), std::string::npos) << error;
    EXPECT_TRUE(spread.apply("arm 100 1", error)) << error;
}

}  // namespace
}  // namespace tavek::swtpm
