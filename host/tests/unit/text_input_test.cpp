// SPDX-License-Identifier: Apache-2.0
// The host's text inputs: hex nonces and expected-PCR files.
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "formats/hex.hpp"
#include "formats/pcr_file.hpp"

namespace tavek::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the hex parser and printer and the reader of PCR values, good and bad input alike.
// HexCase holds a whole std::expected, so one comparison covers both the bytes and the error text.
// The PCR tests build their files from value_of, which gives every index its own 64-digit value,
// and compare the parsed result with the index or with a second spelling of the same values.
// BadPcrs lists the refusals with their exact messages.
struct HexCase {
    const char* text;
    std::expected<Bytes, std::string> bytes;
};

class ParseHex : public testing::TestWithParam<HexCase> {};

TEST_P(ParseHex, GivesTheBytesOrNamesTheFault) {
    EXPECT_EQ(parse_hex(GetParam().text), GetParam().bytes) << GetParam().text;
}

using std::unexpected;

// Positions count from 1 and include a 0x prefix, so the first z of "0xzz" is at position 3. A
// wrong character is reported ahead of an odd digit count: "abcdeg1" has seven characters, yet the
// error names the g. Empty text, with or without the prefix, is an empty byte string and no error.
INSTANTIATE_TEST_SUITE_P(Cases, ParseHex,
                         testing::Values(HexCase{"", Bytes{}}, HexCase{"00ff", Bytes{0x00, 0xFF}},
                                         HexCase{"0xAbCd", Bytes{0xAB, 0xCD}}, HexCase{"0x", Bytes{}},
                                         HexCase{"abc",
                                                 unexpected("3 hex digits, an odd number (two digits make one byte)")},
                                         HexCase{"zz", unexpected("'z' at position 1 is not a hex digit")},
                                         HexCase{"0xzz", unexpected("'z' at position 3 is not a hex digit")},
                                         HexCase{"12 34", unexpected("' ' at position 3 is not a hex digit")},
                                         HexCase{"-1", unexpected("'-' at position 1 is not a hex digit")},
                                         HexCase{"0g", unexpected("'g' at position 2 is not a hex digit")},
                                         HexCase{"abcdeg1", unexpected("'g' at position 6 is not a hex digit")},
                                         HexCase{"ab\x01", unexpected("byte 0x01 at position 3 is not a hex digit")}));

TEST(ToHex, IsLowerCaseTwoDigitsPerByte) { EXPECT_EQ(to_hex(Bytes{0x00, 0x0A, 0xFF}), "000aff"); }

// The decimal index fills the last two hex digits, so the last byte equals the index only below
// 10: value_of(7) ends in 0x07, but value_of(10) ends in 0x10, which is 16.
std::string value_of(int i) { return std::string(62, '0') + (i < 10 ? "0" : "") + std::to_string(i); }

TEST(PcrFile, ReadsTpm2PcrreadOutput) {
    std::string text = "  sha256:\n";
    for (int i = 0; i < 24; ++i) {
        text += "    " + std::to_string(i) + " : 0x" + value_of(i) + "\n";
    }
    const auto values = parse_pcr_values(text);
    ASSERT_TRUE(values) << values.error();
    // The text lists 24 PCRs under a bank heading, but only PCRs 0 to 7 are kept.
    ASSERT_EQ(values->size(), 8u);
    for (std::uint8_t i = 0; i < 8; ++i) {
        EXPECT_EQ((*values)[i].back(), i);
    }
}

TEST(PcrFile, ReadsBareValuesInOrderAndIndexedValuesOutOfOrder) {
    std::string bare, indexed;
    for (int i = 0; i < 8; ++i) {
        bare += value_of(i) + "\n";
    }
    // Written from 7 down to 0, so a parser that went by line order instead of the index would
    // give a different result from the bare list.
    for (int i = 7; i >= 0; --i) {
        indexed += std::to_string(i) + "=" + value_of(i) + "\n";
    }
    const auto a = parse_pcr_values(bare);
    const auto b = parse_pcr_values(indexed);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, *b);
}

struct BadPcrs {
    const char* name;
    std::string text;
    const char* error;
};

class PcrFileRefuses : public testing::TestWithParam<BadPcrs> {};

TEST_P(PcrFileRefuses, WithItsReason) {
    const auto values = parse_pcr_values(GetParam().text);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error(), GetParam().error);
}

// Both ends are included: lines(0, 6) gives seven lines and leaves out PCR 7.
std::string lines(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        text += std::to_string(i) + ": " + value_of(i) + "\n";
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PcrFileRefuses,
    testing::Values(BadPcrs{"empty", "", "no value for PCR 0"},
                    BadPcrs{"pcr7_missing", lines(0, 6), "no value for PCR 7"},
                    BadPcrs{"twice", lines(0, 7) + "3: " + value_of(3) + "\n", "line 9: PCR 3 given twice"},
                    BadPcrs{"sha1_value", "0: " + std::string(40, 'a') + "\n",
                            "line 1: a SHA-256 PCR value is 32 bytes, this is 20"},
                    BadPcrs{"not_hex", "0: " + std::string(64, 'x') + "\n", "line 1: not a hex PCR value"},
                    BadPcrs{"bad_index", "pcr0: " + value_of(0) + "\n", "line 1: not a PCR index"}),
    [](const testing::TestParamInfo<BadPcrs>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavek::host
