// SPDX-License-Identifier: Apache-2.0
// What tavek_tpm_seal and tavek_tpm_unseal send to the TPM, as the
// harness's wire log shows it: the commands in order, one fresh session per
// authorized command, the salted sessions around the secret, and calls that
// stop before the TPM or before TPM2_Create. Harness only.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <set>
#include <string>
#include <vector>

#include "e2e_checks.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

using Names = std::vector<std::string>;
using Handles = std::vector<std::uint32_t>;

const Names seal_commands = {"StartAuthSession", "CreatePrimary", "FlushContext", "StartAuthSession",
                             "Create",           "FlushContext",  "FlushContext"};
const Names unseal_commands = {
    "StartAuthSession", "CreatePrimary", "FlushContext", "StartAuthSession", "Load",        "FlushContext",
    "StartAuthSession", "Unseal",        "FlushContext", "FlushContext",     "FlushContext"};

class SealWireTest : public TpmTest {};

// Every authorized command runs in a fresh session of its own with
// parameter encryption, salted with `primary` (tpmKey) for the commands in
// `salted` and unsalted for the others. Returns how many were authorized.
std::size_t expect_fresh_sessions(const std::vector<swtpm::WireRecord>& records, std::uint32_t primary,
                                  const std::set<std::string>& salted) {
    return expect_session_per_command(records, [&](const std::string& name) {
        // The library asks for both directions. TPM2_Unseal has no command
        // parameter to encrypt, and ESAPI drops the decrypt bit for such a
        // command (a TPM refuses it there), so only encrypt reaches the wire.
        // continueSession is ESAPI's: the session stays for the flush.
        const std::uint8_t directions =
            name == "Unseal" ? TPMA_SESSION_ENCRYPT : TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT;
        return SessionExpectation{static_cast<std::uint8_t>(directions | TPMA_SESSION_CONTINUESESSION),
                                  salted.contains(name) ? primary : TPM2_RH_NULL};
    });
}

void expect_all_answered_by_the_tpm(const std::vector<swtpm::WireRecord>& records) {
    for (const auto& record : records) {
        EXPECT_EQ(record.response_code, TPM2_RC_SUCCESS) << record.name;
        EXPECT_EQ(record.fault, "") << record.name;
    }
}

// A salted start carries the salt encrypted to the primary's key; an
// unsalted one carries an empty encryptedSalt, so it is the shorter command.
void expect_salted_start_is_longer(const std::vector<swtpm::WireRecord>& records) {
    const auto starts = all_named(records, "StartAuthSession");
    ASSERT_GE(starts.size(), 2u);
    EXPECT_GT(starts.back()->command_size, starts.front()->command_size);
}

TEST_F(SealWireTest, SealSendsPrimaryThenCreateInASessionSaltedWithThePrimary) {
    TAVEK_NEED_HARNESS();
    const Call call = seal(bytes_of("wire secret"));
    ASSERT_TRUE(call.ok()) << call.error();
    const auto records = commands();
    ASSERT_EQ(names_of(records), seal_commands);
    expect_all_answered_by_the_tpm(records);

    const swtpm::WireRecord& primary = records[1];
    const swtpm::WireRecord& create = records[4];
    EXPECT_EQ(primary.handles, Handles{TPM2_RH_OWNER});
    ASSERT_TRUE(primary.response_handle);
    EXPECT_EQ(create.handles, Handles{*primary.response_handle}) << "Create's parent is the new primary";
    EXPECT_EQ(expect_fresh_sessions(records, *primary.response_handle, {"Create"}), 2u);
    expect_salted_start_is_longer(records);
}

TEST_F(SealWireTest, UnsealSendsPrimaryLoadAndUnsealTheLastInASessionSaltedWithThePrimary) {
    TAVEK_NEED_HARNESS();
    const Call sealed = seal(bytes_of("wire secret"));
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    swtpm::clear_wire_logs();

    const Call call = unseal(sealed.bytes);
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_EQ(call.bytes, bytes_of("wire secret"));
    const auto records = commands();
    ASSERT_EQ(names_of(records), unseal_commands);
    expect_all_answered_by_the_tpm(records);

    const swtpm::WireRecord& primary = records[1];
    const swtpm::WireRecord& load = records[4];
    const swtpm::WireRecord& unseal_record = records[7];
    ASSERT_TRUE(primary.response_handle);
    ASSERT_TRUE(load.response_handle);
    EXPECT_EQ(primary.handles, Handles{TPM2_RH_OWNER});
    EXPECT_EQ(load.handles, Handles{*primary.response_handle}) << "Load's parent is the new primary";
    EXPECT_EQ(unseal_record.handles, Handles{*load.response_handle}) << "Unseal works on the loaded object";
    EXPECT_EQ(expect_fresh_sessions(records, *primary.response_handle, {"Unseal"}), 3u);
    expect_salted_start_is_longer(records);
}

// The library's size check comes after the storage primary and keeps the
// secret away from TPM2_Create; the close flushes the primary.
TEST_F(SealWireTest, SecretOf257BytesStopsAfterThePrimaryBeforeAnyCreate) {
    TAVEK_NEED_HARNESS();
    const Call call = seal(Bytes(257, 0x5A));
    ASSERT_EQ(call.status, -1);
    EXPECT_EQ(call.error(), "tavek_tpm_seal: seal sensitive: parameter provided is of the wrong size");
    const auto records = commands();
    EXPECT_EQ(names_of(records), (Names{"StartAuthSession", "CreatePrimary", "FlushContext", "FlushContext"}));
    expect_all_answered_by_the_tpm(records);
}

// The secrets that this TPM refuses do reach it: the refusal is the TPM's
// answer to TPM2_Create, not a check of the library.
TEST_F(SealWireTest, SecretsTheTpmRefusesAreSentToTpm2Create) {
    TAVEK_NEED_HARNESS();
    struct Case {
        std::size_t size;
        std::uint32_t tpm_answer;
    };
    for (const Case& c :
         {Case{129, TPM2_RC_SIZE | TPM2_RC_P | TPM2_RC_1}, Case{256, TPM2_RC_SIZE | TPM2_RC_P | TPM2_RC_1},
          Case{0, TPM2_RC_ATTRIBUTES | TPM2_RC_P | TPM2_RC_2}}) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        swtpm::clear_wire_logs();
        const Call call = seal(Bytes(c.size, 0x33));
        EXPECT_EQ(call.status, -1);
        const auto records = commands();
        EXPECT_EQ(names_of(records), seal_commands);
        const auto creates = all_named(records, "Create");
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(creates[0]->response_code, c.tpm_answer);
        EXPECT_EQ(creates[0]->fault, "");
        expect_tpm_empty();
    }
}

// A blob too short to hold its length is refused before the TPM is opened.
TEST_F(SealWireTest, TooShortBlobNeverOpensTheTpm) {
    TAVEK_NEED_HARNESS();
    const Bytes buffer = {0x01, 0x02, 0x03};
    const DeviceActivity before = device_activity();
    for (std::size_t size = 0; size <= 3; ++size) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const Call call = unseal_raw(buffer.data(), size);
        EXPECT_EQ(call.error(), "tavek_tpm_unseal: sealed blob too short");
    }
    EXPECT_EQ(device_activity(), before);
    EXPECT_TRUE(swtpm::wire_log(swtpm::Node::tpmrm0).empty());
    EXPECT_TRUE(swtpm::wire_log(swtpm::Node::tpm0).empty());
}

}  // namespace
}  // namespace tavek::testing
