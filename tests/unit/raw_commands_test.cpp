// SPDX-License-Identifier: Apache-2.0
// The commands the project sends outside ESAPI, byte for byte as the TPM
// 2.0 Library lays them out, and the answers they are read from.
#include <gtest/gtest.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "backend/transport/raw_commands.hpp"

namespace tavek {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes out, so the case table owns what it compares and does not depend on how long a
// builder's result lives.
Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Integers are big-endian, and the size field in bytes 2 to 5 counts the whole command, header
// included. Three 32-bit arguments behind the ten-byte header give 22, a single handle gives 14. A
// command that gains a field needs its size changed with it.
TEST(RawCommands, EachCommandHasItsLayout) {
    struct Case {
        std::string name;
        Bytes got;
        Bytes want;
    };
    const std::vector<Case> cases = {
        {"handles from 0x80000000",
         bytes_of(raw::get_handles(TPM2_TRANSIENT_FIRST)),
         {0x80, 0x01, 0, 0, 0, 22, 0, 0, 0x01, 0x7a, 0, 0, 0, 1, 0x80, 0, 0, 0, 0, 0, 0, 254}},
        {"handles from 0x02000000",
         bytes_of(raw::get_handles(TPM2_LOADED_SESSION_FIRST)),
         {0x80, 0x01, 0, 0, 0, 22, 0, 0, 0x01, 0x7a, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 0, 0, 254}},
        {"commands",
         bytes_of(raw::get_capability(TPM2_CAP_COMMANDS, 0x11f, 3)),
         {0x80, 0x01, 0, 0, 0, 22, 0, 0, 0x01, 0x7a, 0, 0, 0, 2, 0, 0, 0x01, 0x1f, 0, 0, 0, 3}},
        {"read public",
         bytes_of(raw::read_public(0x80000002)),
         {0x80, 0x01, 0, 0, 0, 14, 0, 0, 0x01, 0x73, 0x80, 0, 0, 2}},
        {"flush", bytes_of(raw::flush_context(0x02000001)), {0x80, 0x01, 0, 0, 0, 14, 0, 0, 0x01, 0x65, 0x02, 0, 0, 1}},
        {"lockout reset",
         bytes_of(raw::lockout_reset()),
         {0x80, 0x02, 0, 0, 0, 27, 0, 0, 0x01, 0x39, 0x40, 0, 0, 0x0a, 0, 0, 0, 9, 0x40, 0, 0, 0x09, 0, 0, 0x01, 0, 0}},
    };
    // EXPECT rather than ASSERT, so one wrong layout does not hide the rows after it.
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.name;
    }
}

TEST(RawCommands, AnAnswerCodeNeedsAWholeHeaderOfTheRightSize) {
    struct Case {
        std::string name;
        Bytes answer;
        // Empty when the answer must not be read as carrying a code at all, which is different
        // from carrying a failure code.
        std::optional<TPM2_RC> code;
    };
    // The code is read from bytes 6 to 9, and only if the size field equals the real length: 11
    // with eleven bytes passes, while 11 or 9 with ten bytes does not.
    const std::vector<Case> cases = {
        {"success", {0x80, 0x01, 0, 0, 0, 10, 0, 0, 0, 0}, TPM2_RC_SUCCESS},
        {"failure", {0x80, 0x01, 0, 0, 0, 10, 0, 0, 0x01, 0x01}, TPM2_RC_FAILURE},
        {"with parameters", {0x80, 0x01, 0, 0, 0, 11, 0, 0, 0, 0, 7}, TPM2_RC_SUCCESS},
        {"cut short", {0x80, 0x01, 0, 0, 0, 10, 0, 0, 0}, std::nullopt},
        {"size too large", {0x80, 0x01, 0, 0, 0, 11, 0, 0, 0, 0}, std::nullopt},
        {"size too small", {0x80, 0x01, 0, 0, 0, 9, 0, 0, 0, 0}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(raw::answer_code(c.answer), c.code) << c.name;
    }
}

// An answer listing `handles`, with `extra` bytes after the list.
Bytes handles_answer(const std::vector<TPM2_HANDLE>& handles, TPMI_YES_NO more, unsigned extra) {
    TPMS_CAPABILITY_DATA data{};
    data.capability = TPM2_CAP_HANDLES;
    data.data.handles.count = static_cast<UINT32>(handles.size());
    // The array in the struct is fixed and this loop does not check it, so callers must pass no
    // more handles than it holds.
    for (size_t i = 0; i < handles.size(); ++i) {
        data.data.handles.handle[i] = handles[i];
    }
    Bytes out(4096);
    // Marshalling starts behind the header, whose bytes stay zero; the tests below expect
    // unmarshal_capability to succeed on such an answer all the same.
    size_t at = raw::header_size;
    EXPECT_EQ(Tss2_MU_BYTE_Marshal(more, out.data(), out.size(), &at), TSS2_RC_SUCCESS);
    EXPECT_EQ(Tss2_MU_TPMS_CAPABILITY_DATA_Marshal(&data, out.data(), out.size(), &at), TSS2_RC_SUCCESS);
    // The buffer was zero-filled, so the extra bytes are zeros. Two handles and no extra give 10 +
    // 1 + 4 + 4 + 8 = 27 bytes.
    out.resize(at + extra);
    return out;
}

TEST(RawCommands, AListOfHandlesIsReadWithWhatFollowsIt) {
    raw::Capability read;
    ASSERT_EQ(raw::unmarshal_capability(handles_answer({0x80000000, 0x80000002}, TPM2_YES, 0), read), TSS2_RC_SUCCESS);
    EXPECT_EQ(read.more, TPM2_YES);
    EXPECT_EQ(read.data.capability, TPM2_CAP_HANDLES);
    ASSERT_EQ(read.data.data.handles.count, 2u);
    EXPECT_EQ(read.data.data.handles.handle[1], 0x80000002u);
    EXPECT_TRUE(read.whole);

    raw::Capability longer;
    // A trailing byte is not an error: the list is still decoded, and whole turning false is how a
    // caller learns that something follows it.
    ASSERT_EQ(raw::unmarshal_capability(handles_answer({0x80000000}, TPM2_NO, 1), longer), TSS2_RC_SUCCESS);
    EXPECT_FALSE(longer.whole);

    Bytes cut = handles_answer({0x80000000}, TPM2_NO, 0);
    // Takes the last byte of the only handle, so the count promises more than the answer holds and
    // decoding has to fail.
    cut.pop_back();
    raw::Capability shorter;
    EXPECT_NE(raw::unmarshal_capability(cut, shorter), TSS2_RC_SUCCESS);
    EXPECT_FALSE(shorter.whole);
}

}  // namespace
}  // namespace tavek
