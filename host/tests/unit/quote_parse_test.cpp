// SPDX-License-Identifier: Apache-2.0
#include "formats/quote_parse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavek::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds quotes byte by byte and checks that parse_quote splits a good one and refuses bad ones
// with a set reason. quote_of joins four length-prefixed fields in the order attestation,
// signature, mask, key, and good_quote gives them sizes the parser accepts. The overload that
// takes its own length lets a field announce more than it holds. Refusals run from a table of
// BadQuote values that compare the whole error text, so rewording a parser message breaks a case
// here.
void append_field(Bytes& out, const Bytes& field, std::uint32_t announced) {
    // The length goes out least significant byte first: 145 becomes 91 00 00 00 in hex.
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(announced >> shift));
    }
    out.insert(out.end(), field.begin(), field.end());
}

void append_field(Bytes& out, const Bytes& field) {
    append_field(out, field, static_cast<std::uint32_t>(field.size()));
}

Bytes point() {
    // 65 bytes are the 0x04 marker and two 32-byte coordinates, which are mere filler here.
    Bytes p(65, 0x11);
    p[0] = 0x04;
    return p;
}

Bytes quote_of(const Bytes& attest, const Bytes& signature, const Bytes& mask, const Bytes& key) {
    Bytes out;
    append_field(out, attest);
    append_field(out, signature);
    append_field(out, mask);
    append_field(out, key);
    return out;
}

Bytes good_quote() { return quote_of(Bytes(145, 0xA5), Bytes(64, 0x22), Bytes{0xFF}, point()); }

TEST(QuoteParse, SplitsTheFourFieldsInOrder) {
    const Bytes bytes = good_quote();
    const auto fields = parse_quote(bytes);
    ASSERT_TRUE(fields) << fields.error();
    // Comparing addresses shows that the fields are views into `bytes`, not copies, so `bytes`
    // must outlive them. The signature starts at 4 + 145 + 4 = 153 and the key at 291 - 65 = 226.
    EXPECT_EQ(fields->attest.data(), bytes.data() + 4);
    EXPECT_EQ(fields->attest.size(), 145u);
    EXPECT_EQ(fields->signature.data(), bytes.data() + 4 + 145 + 4);
    EXPECT_EQ(fields->signature.size(), 64u);
    EXPECT_EQ(fields->pcr_mask, 0xFF);
    EXPECT_EQ(fields->public_key.data(), bytes.data() + bytes.size() - 65);
}

// Every proper prefix of a good result is refused, and so is one more byte:
// the parser must neither read past the end nor ignore what is left.
TEST(QuoteParse, RefusesEveryTruncationAndTrailingBytes) {
    const Bytes bytes = good_quote();
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const auto fields = parse_quote(std::span(bytes).first(n));
        EXPECT_FALSE(fields) << "prefix of " << n << " bytes parsed";
    }
    Bytes longer = bytes;
    longer.push_back(0);
    const auto fields = parse_quote(longer);
    // ASSERT ends the test here, because error() must not be called on a result that holds a
    // value.
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error(), "1 bytes left over after the four fields");
}

struct BadQuote {
    const char* name;
    Bytes bytes;
    const char* error;
};

class QuoteParseRefuses : public testing::TestWithParam<BadQuote> {};

TEST_P(QuoteParseRefuses, WithItsReason) {
    const auto fields = parse_quote(GetParam().bytes);
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error(), GetParam().error);
}

// Announces 4294967295 bytes but carries 8: a bounds check that added this length to a position in
// 32 bits would wrap around and accept it.
Bytes huge_length_first_field() {
    Bytes out;
    append_field(out, Bytes(8, 0), 0xFFFFFFFFu);
    return out;
}

// Each case keeps the fields ahead of its fault valid, so the parser reaches the fault it is meant
// to report. `name` becomes part of the test's name and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteParseRefuses,
    testing::Values(BadQuote{"empty", {}, "attestation field length missing"},
                    BadQuote{"length_cut", {1, 0}, "attestation field length missing"},
                    BadQuote{"huge_length", huge_length_first_field(),
                             "attestation field truncated (4294967295 bytes announced, 8 left)"},
                    BadQuote{"empty_attest", quote_of({}, Bytes(64, 1), {0xFF}, point()), "attestation field is empty"},
                    BadQuote{"short_signature", quote_of(Bytes(10, 1), Bytes(63, 1), {0xFF}, point()),
                             "signature field is 63 bytes, expected 64"},
                    BadQuote{"der_signature", quote_of(Bytes(10, 1), Bytes(71, 0x30), {0xFF}, point()),
                             "signature field is 71 bytes, expected 64"},
                    BadQuote{"two_byte_mask", quote_of(Bytes(10, 1), Bytes(64, 1), {0xFF, 0}, point()),
                             "PCR mask field is 2 bytes, expected 1"},
                    BadQuote{"compressed_key", quote_of(Bytes(10, 1), Bytes(64, 1), {0xFF}, Bytes(33, 0x02)),
                             "public key field is 33 bytes, expected 65"},
                    BadQuote{"key_not_uncompressed", quote_of(Bytes(10, 1), Bytes(64, 1), {0xFF}, Bytes(65, 0x06)),
                             "public key field is not an uncompressed point"},
                    BadQuote{"three_fields",
                             [] {
                                 // Ends after 14 + 68 + 5 = 87 bytes, exactly on a field boundary,
                                 // so the next length is missing rather than a field cut short.
                                 Bytes out;
                                 append_field(out, Bytes(10, 1));
                                 append_field(out, Bytes(64, 1));
                                 append_field(out, Bytes{0xFF});
                                 return out;
                             }(),
                             "public key field length missing"}),
    [](const testing::TestParamInfo<BadQuote>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavek::host
