// SPDX-License-Identifier: Apache-2.0
// The hostile TPM: what each kind of mutation does to a response, and that
// the daemon does exactly that on the wire.
#include "tavek_swtpm_client.hpp"
#include "tpm_access.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>

namespace tavek::swtpm::test {
namespace {

// Tests response damage at two levels. The first calls mutate_response and spread_damage_of
// in-process on fixed bytes and checks what each kind may change. The second arms the same damage
// in the daemon and uses those functions to predict, from an undamaged answer and the seed, the
// exact bytes that must arrive over the device. That prediction needs a command whose answer does
// not vary, a function that depends on its inputs alone, and a seed that advances by one for each
// answer.
std::uint32_t header_size(const std::vector<std::uint8_t>& r) {
    return (std::uint32_t{r[2]} << 24) | (std::uint32_t{r[3]} << 16) | (std::uint32_t{r[4]} << 8) | r[5];
}

// A response with a session area and a TPM2B first parameter, like most.
std::vector<std::uint8_t> sample_response() {
    std::vector<std::uint8_t> r = {0x80, 0x02, 0, 0,  0, 0, 0, 0, 0, 0,  // header
                                   0,    0,    0, 10,                    // parameterSize
                                   0,    8,    1, 2,  3, 4, 5, 6, 7, 8,  // TPM2B_DIGEST
                                   0,    0,    1, 0,  0};                // auth: nonce, attrs, hmac
    // The length is 10 + 4 + 10 + 5 = 29 bytes, so the low byte of the big-endian size field is
    // enough; a sample of 256 bytes or more would need the next byte too.
    r[5] = static_cast<std::uint8_t>(r.size());
    return r;
}

struct KindCase {
    MutationKind kind;
    // The lambdas below capture nothing, so they convert to this plain function pointer. Each one
    // tests the length of out first, because a damaged response can be shorter than the bytes the
    // rest of the condition reads.
    bool (*holds)(const std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& out);
    const char* what;
};

const KindCase kind_cases[] = {
    {MutationKind::truncate,
     [](const auto& in, const auto& out) {
         // An empty response also counts as a proper prefix, and truncation does produce it for
         // some seeds.
         return out.size() < in.size() && std::equal(out.begin(), out.end(), in.begin());
     },
     "a proper prefix"},
    {MutationKind::extend,
     [](const auto& in, const auto& out) {
         // Comparison starts at byte 6 to leave out the size field in bytes 2 to 5, which has to
         // change; the original bytes from there on must all survive ahead of the added ones.
         return out.size() > in.size() && std::equal(in.begin() + 6, in.end(), out.begin() + 6) &&
                header_size(out) == out.size();
     },
     "longer, header size grown to match"},
    {MutationKind::flip,
     [](const auto& in, const auto& out) {
         return out.size() == in.size() && out != in && std::equal(in.begin(), in.begin() + 10, out.begin());
     },
     "same length, header untouched, bits changed"},
    {MutationKind::size_lie,
     [](const auto& in, const auto& out) {
         // Byte 16 is where the digest's contents begin: 10 bytes of header, 4 of parameterSize
         // and 2 of TPM2B size come before it. Everything from there on must be unchanged.
         return out.size() == in.size() && std::equal(in.begin() + 16, in.end(), out.begin() + 16);
     },
     "same length, only a size field touched"},
    {MutationKind::garbage,
     [](const auto&, const auto& out) {
         return out.size() >= 10 && header_size(out) == out.size() && out[6] == 0 && out[9] == 0;
     },
     "a success header over random bytes"},
};

TEST(MutationTest, EachKindDamagesTheResponseAsDocumented) {
    const auto in = sample_response();
    for (const KindCase& c : kind_cases) {
        SCOPED_TRACE(mutation_name(c.kind));
        for (std::uint64_t seed = 0; seed < 50; ++seed) {
            MutatedResponse m = mutate_response(in, TPM2_CC_GetRandom, seed, c.kind);
            EXPECT_EQ(m.applied, c.kind);
            EXPECT_TRUE(c.holds(in, m.bytes)) << c.what << ", seed " << seed;
            // The wire tests predict the daemon's bytes by calling this function again, which
            // works only if equal inputs give equal output.
            EXPECT_EQ(m.bytes, mutate_response(in, TPM2_CC_GetRandom, seed, c.kind).bytes) << "deterministic";
        }
    }
}

// An error's bare header to a command whose success carries a handle: the
// header's size is the only field there is to lie about.
TEST(MutationTest, ASizeLieInABareErrorHeaderStaysInsideIt) {
    // These 10 bytes are a header alone. A successful StartAuthSession answer would have a handle
    // in bytes 10 to 13 and further fields behind it, so a size field chosen by command code alone
    // would lie past the end of this one.
    const std::vector<std::uint8_t> in = {0x80, 0x01, 0, 0, 0, 10, 0, 0, 0x09, 0x02};
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        const MutatedResponse m = mutate_response(in, TPM2_CC_StartAuthSession, seed, MutationKind::size_lie);
        // This has to be an ASSERT: the checks after it read the header of the result and would
        // run off a shorter one.
        ASSERT_EQ(m.bytes.size(), in.size());
        EXPECT_NE(header_size(m.bytes), in.size()) << "seed " << seed;
        EXPECT_TRUE(std::equal(in.begin() + 6, in.end(), m.bytes.begin() + 6)) << "seed " << seed;
    }
}

TEST(MutationTest, AnyPicksAConcreteKindFromTheSeed) {
    const auto in = sample_response();
    std::vector<MutationKind> seen;
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        MutatedResponse m = mutate_response(in, TPM2_CC_GetRandom, seed, MutationKind::any);
        ASSERT_NE(m.applied, MutationKind::any);
        if (std::find(seen.begin(), seen.end(), m.applied) == seen.end()) {
            seen.push_back(m.applied);
        }
    }
    // A new kind needs this count raised as well as a row in kind_cases.
    EXPECT_EQ(seen.size(), 5u) << "every kind turns up";
}

class WireMutationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness_available() || layout() != "both") {
            GTEST_SKIP() << "needs the harness, layout both";
        }
        clear_mutations();
        clear_wire_logs();
    }
    void TearDown() override {
        if (harness_available()) {
            clear_mutations();
            clear_spread_damage();
        }
    }

    // PCR_Read of SHA-256 PCR 0: the same answer every time.
    static std::vector<std::uint8_t> pcr_read_command() {
        // The parts are a 10-byte header, a selection count of 1, the algorithm 0x000b, a bitmap
        // length of 3 and the bitmap 1, 0, 0, whose lowest bit selects PCR 0: 10 + 4 + 2 + 1 + 3 =
        // 20. The answer repeats only while no PCR is extended, because it also carries the PCR
        // update counter.
        return {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7e, 0, 0, 0, 1, 0, 0x0b, 3, 1, 0, 0};
    }
};

TEST_F(WireMutationTest, DaemonAppliesTheSeededMutationToTheChosenCommand) {
    RawDevice dev("/dev/tpm0");
    // Taken before anything is armed, since this answer is the input to every prediction below.
    const auto original = dev.transact(pcr_read_command());
    ASSERT_EQ(response_code(original), 0u);
    const std::uint64_t seed = 77;
    arm_mutation(TPM2_CC_PCR_Read, seed, MutationKind::any, 2);
    for (std::uint64_t n = 0; n < 2; ++n) {
        SCOPED_TRACE("mutated response " + std::to_string(n));
        // The daemon adds one to the seed for each response it mutates, so the two predictions use
        // seeds 77 and 78.
        MutatedResponse want = mutate_response(original, TPM2_CC_PCR_Read, seed + n, MutationKind::any);
        EXPECT_EQ(dev.transact(pcr_read_command()), want.bytes);
        const WireRecord r = wire_log(Node::tpm0).back();
        EXPECT_EQ(r.mutation, mutation_name(want.applied));
        EXPECT_EQ(r.tpm_response_code, 0u);
        EXPECT_EQ(r.response_size, want.bytes.size());
    }
    EXPECT_EQ(dev.transact(pcr_read_command()), original) << "count 2: the third response is left alone";
    EXPECT_EQ(response_code(dev.transact(get_random_command(4))), 0u) << "other commands are never touched";
}

// Spread damage draws for every answer, whatever its command, and damages
// it as the in-process function says; at 0 % nothing is touched.
TEST_F(WireMutationTest, SpreadDamageDrawsForEveryAnswerAsTheSeedSays) {
    RawDevice dev("/dev/tpm0");
    const auto pcr_original = dev.transact(pcr_read_command());
    ASSERT_EQ(response_code(pcr_original), 0u);
    const std::uint64_t seed = 4242;
    arm_spread_damage(50, seed);
    unsigned damaged = 0;
    for (std::uint64_t n = 0; n < 40; ++n) {
        SCOPED_TRACE("answer " + std::to_string(n));
        // An empty result means the draw spares this answer. The seed moves on for spared answers
        // too, so n counts answers and not damaged ones.
        const auto want = spread_damage_of(pcr_original, TPM2_CC_PCR_Read, seed + n, 50);
        EXPECT_EQ(dev.transact(pcr_read_command()), want ? want->bytes : pcr_original);
        const WireRecord r = wire_log(Node::tpm0).back();
        EXPECT_EQ(r.mutation, want ? mutation_name(want->applied) : "");
        damaged += want.has_value();
    }
    // At 50 % about 20 of the 40 answers should be hit. The wide limits are there to catch a
    // percentage that is ignored, which would give 0 or 40.
    EXPECT_GT(damaged, 5u);
    EXPECT_LT(damaged, 35u);
    // Every command, not one code: GetRandom's answers are drawn for too.
    arm_spread_damage(100, seed);
    (void)dev.transact(get_random_command(4));
    EXPECT_NE(wire_log(Node::tpm0).back().mutation, "");
    arm_spread_damage(0, seed);
    EXPECT_EQ(dev.transact(pcr_read_command()), pcr_original);
    clear_spread_damage();
    EXPECT_EQ(dev.transact(pcr_read_command()), pcr_original);
}

// Half the flips of an answer that starts with a handle go to that
// handle's low bits, so that it names a neighbour.
TEST(MutationTest, SpreadDamageReachesTheHandleOfACreatingAnswer) {
    // The handle 0x80000001 follows the header in bytes 10 to 13, so byte 13 holds its low bits.
    std::vector<std::uint8_t> answer = {0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0x01};
    answer.resize(200, 0x00);
    answer[5] = static_cast<std::uint8_t>(answer.size());
    unsigned handle_hit = 0;
    for (std::uint64_t seed = 0; seed < 400; ++seed) {
        const auto m = spread_damage_of(answer, TPM2_CC_CreatePrimary, seed, 100);
        ASSERT_TRUE(m);
        // Counts the answers where only the low byte of the handle changed, for instance
        // 0x80000001 becoming 0x80000003. The length check comes first so that byte 13 is known to
        // exist.
        handle_hit += m->bytes.size() == answer.size() && m->bytes[13] != answer[13] &&
                      std::equal(answer.begin() + 10, answer.begin() + 13, m->bytes.begin() + 10);
    }
    // A single flip placed evenly over the 190 bytes after the header would hit byte 13 only about
    // twice in 400 seeds, so more than 40 hits shows that the handle is aimed at.
    EXPECT_GT(handle_hit, 40u);
}

TEST_F(WireMutationTest, EsysReportsAnErrorForATruncatedResponse) {
    EsysConnection esys("/dev/tpmrm0");
    arm_mutation(TPM2_CC_GetRandom, 1, MutationKind::truncate);
    TPM2B_DIGEST* random = nullptr;
    EXPECT_NE(Esys_GetRandom(esys.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8, &random), 0u);
    free(random);
    // Confirms that the error came from the armed truncation and not from some other failure.
    EXPECT_EQ(wire_log(Node::tpmrm0).back().mutation, "truncate");
}

TEST_F(WireMutationTest, AnEmptyResponseIsReadableAsEndOfFile) {
    RawDevice dev("/dev/tpm0");
    const auto original = dev.transact(pcr_read_command());
    std::uint64_t seed = 0;
    // How much is cut depends on the seed, so this searches in-process for one that leaves
    // nothing. Armed with a count of 1, the daemon then uses exactly that seed for the next
    // PCR_Read.
    while (!mutate_response(original, TPM2_CC_PCR_Read, seed, MutationKind::truncate).bytes.empty()) {
        ++seed;
    }
    arm_mutation(TPM2_CC_PCR_Read, seed, MutationKind::truncate, 1);
    ASSERT_EQ(dev.write(pcr_read_command()), 20);
    // Reading an idle node also returns nothing, so poll is what tells an empty answer from no
    // answer: POLLIN before the read, POLLOUT once the read has consumed it.
    EXPECT_EQ(dev.poll_now() & (POLLIN | POLLOUT), POLLIN) << "the (empty) answer is there";
    EXPECT_TRUE(dev.read(4096).empty());
    EXPECT_EQ(dev.poll_now() & (POLLIN | POLLOUT), POLLOUT);
    EXPECT_EQ(dev.transact(pcr_read_command()), original);
}

TEST_F(WireMutationTest, EveryDamagedResponseReachesTheClientAndTheNodeRecovers) {
    EsysConnection esys("/dev/tpmrm0");
    arm_mutation(TPM2_CC_GetRandom, 1000, MutationKind::any, 40);
    for (int i = 0; i < 40; ++i) {
        TPM2B_DIGEST* random = nullptr;
        // The return code is ignored because success is possible as well: a flip inside the random
        // bytes leaves a response that still parses.
        Esys_GetRandom(esys.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8, &random);  // any outcome but a hang
        free(random);
    }
    clear_mutations();  // the rest, if the damaged context gave up sending
    // Mutations are armed by command code and not by node, so any left over would damage this
    // GetRandom on tpm0 as well.
    EsysConnection fresh("/dev/tpm0");
    TPM2B_DIGEST* random = nullptr;
    EXPECT_EQ(Esys_GetRandom(fresh.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8, &random), 0u);
    free(random);
}

}  // namespace
}  // namespace tavek::swtpm::test
