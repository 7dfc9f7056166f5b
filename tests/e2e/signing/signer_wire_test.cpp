// SPDX-License-Identifier: Apache-2.0
// What the signing-key calls send to the TPM, read from the harness's wire
// log, and how they react when a FlushContext fails. Every test here needs
// the software-TPM harness and skips elsewhere.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backend/rc_text.hpp"
#include "signer_fixture.hpp"
#include "support/blob_parts.hpp"
#include "support/crypto_checks.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

using swtpm::FaultMode;
using swtpm::WireRecord;

enum class Op { create, public_key, sign };

const char* function_of(Op op) {
    switch (op) {
        case Op::create: return "tavek_tpm_signer_create";
        case Op::public_key: return "tavek_tpm_signer_public";
        case Op::sign: return "tavek_tpm_signer_sign";
    }
    return "?";
}

const Bytes& signed_message() {
    static const Bytes message = bytes_of("a message for the wire log");
    return message;
}

class SignerWireTest : public SignerSuiteTest {
protected:
    void SetUp() override {
        TAVEK_NEED_HARNESS();
        SignerSuiteTest::SetUp();
    }

    static Call run(Op op) {
        switch (op) {
            case Op::create: return signer_create();
            case Op::public_key: return signer_public(blob());
            case Op::sign: return signer_sign(blob(), signed_message());
        }
        return {};
    }

    // The result of a successful call is what the operation promises.
    static void expect_valid_result(Op op, const Call& call) {
        ASSERT_TRUE(call.ok()) << call.error();
        EXPECT_TRUE(call.events.empty());
        switch (op) {
            case Op::create: {
                const std::optional<BlobParts> parts = split_blob(call.bytes);
                ASSERT_TRUE(parts);
                EXPECT_EQ(call.bytes.size(), 4 + parts->private_part.size() + 88);
                break;
            }
            case Op::public_key: EXPECT_EQ(call.bytes, public_key()); break;
            case Op::sign: EXPECT_TRUE(verify_p256_sha256(public_key(), signed_message(), call.bytes)); break;
        }
    }
};

std::string describe(const std::vector<WireRecord>& log) {
    std::string text;
    for (const WireRecord& record : log) {
        text += "\n  " + record.name;
        for (const auto& session : record.sessions) {
            text += " session=" + std::to_string(session.handle) + ":" + std::to_string(session.attributes);
        }
        if (!record.fault.empty()) {
            text += " fault=" + record.fault;
        }
    }
    return text;
}

// The session attributes each authorized command carries on the wire: the
// plug-in asks for decrypt and encrypt, ESAPI keeps continueSession set and
// drops encrypt where the response's first parameter is not a sized buffer
// (TPM2_Sign answers with a TPMT_SIGNATURE).
const std::map<std::string, std::uint8_t>& wire_attributes() {
    constexpr std::uint8_t both_ways = TPMA_SESSION_CONTINUESESSION | TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT;
    static const std::map<std::string, std::uint8_t> attributes = {
        {"CreatePrimary", both_ways},
        {"Create", both_ways},
        {"Load", both_ways},
        {"Sign", TPMA_SESSION_CONTINUESESSION | TPMA_SESSION_DECRYPT},
    };
    return attributes;
}

bool is_authorized(const std::string& name) { return wire_attributes().count(name) != 0; }

// Each authorized command runs in the session that the StartAuthSession
// right before it returned, with parameter encryption, and the next
// command is that session's flush. Sessions are unsalted and unbound;
// nothing else carries a session.
void expect_one_session_per_command(const std::vector<WireRecord>& log) {
    for (std::size_t i = 0; i < log.size(); ++i) {
        const WireRecord& record = log[i];
        SCOPED_TRACE("command " + std::to_string(i) + " " + record.name);
        if (record.name == "StartAuthSession") {
            EXPECT_EQ(record.handles, (std::vector<std::uint32_t>{TPM2_RH_NULL, TPM2_RH_NULL}))
                << "tpmKey and bind must both be TPM_RH_NULL";
            EXPECT_TRUE(record.sessions.empty());
            EXPECT_TRUE(record.response_handle.has_value());
            ASSERT_LT(i + 2, log.size()) << "a session that authorizes nothing";
            EXPECT_TRUE(is_authorized(log[i + 1].name)) << "followed by " << log[i + 1].name;
        } else if (is_authorized(record.name)) {
            ASSERT_GE(i, 1u);
            EXPECT_EQ(log[i - 1].name, "StartAuthSession") << "not in a session of its own";
            ASSERT_EQ(record.sessions.size(), 1u);
            EXPECT_EQ(record.sessions[0].handle, log[i - 1].response_handle.value_or(0))
                << "not the session started right before it";
            EXPECT_EQ(unsigned{record.sessions[0].attributes}, unsigned{wire_attributes().at(record.name)});
            ASSERT_LT(i + 1, log.size());
            EXPECT_EQ(log[i + 1].name, "FlushContext") << "session not flushed right after its command";
        } else {
            EXPECT_TRUE(record.sessions.empty()) << "needs no authorization but carries a session";
        }
    }
}

// The commands work on the objects made before them: the primary under the
// owner hierarchy, the child under the primary, ReadPublic and Sign on the
// loaded child.
void expect_handle_flow(const std::vector<WireRecord>& log) {
    std::optional<std::uint32_t> primary, key;
    for (const WireRecord& record : log) {
        SCOPED_TRACE(record.name);
        EXPECT_EQ(record.response_code, TPM2_RC_SUCCESS);
        if (record.name == "CreatePrimary") {
            EXPECT_EQ(record.handles, std::vector<std::uint32_t>{TPM2_RH_OWNER});
            primary = record.response_handle;
        } else if (record.name == "Create" || record.name == "Load") {
            ASSERT_TRUE(primary);
            EXPECT_EQ(record.handles, std::vector<std::uint32_t>{*primary});
            if (record.name == "Load") {
                key = record.response_handle;
            }
        } else if (record.name == "ReadPublic" || record.name == "Sign") {
            ASSERT_TRUE(key);
            EXPECT_EQ(record.handles, std::vector<std::uint32_t>{*key});
        }
    }
}

struct SequenceCase {
    const char* name;
    Op op;
    std::vector<std::string> commands;
};

std::ostream& operator<<(std::ostream& out, const SequenceCase& c) { return out << c.name; }

class WireSequenceTest : public SignerWireTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(WireSequenceTest, SendsItsCommandsEachInAFreshSession) {
    const SequenceCase& c = GetParam();
    Call call = run(c.op);
    expect_valid_result(c.op, call);
    const std::vector<WireRecord> log = commands();
    EXPECT_EQ(command_names(), c.commands) << describe(log);
    expect_one_session_per_command(log);
    expect_handle_flow(log);
}

const std::vector<std::string> primary_steps = {"StartAuthSession", "CreatePrimary", "FlushContext"};

std::vector<std::string> after_primary(std::vector<std::string> rest) {
    std::vector<std::string> all = primary_steps;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, WireSequenceTest,
    ::testing::Values(SequenceCase{"signer_create", Op::create,
                                   after_primary({"StartAuthSession", "Create", "FlushContext", "FlushContext"})},
                      SequenceCase{"signer_public", Op::public_key,
                                   after_primary({"StartAuthSession", "Load", "FlushContext", "ReadPublic",
                                                  "FlushContext", "FlushContext"})},
                      SequenceCase{"signer_sign", Op::sign,
                                   after_primary({"StartAuthSession", "Load", "FlushContext", "StartAuthSession",
                                                  "Sign", "FlushContext", "FlushContext", "FlushContext"})}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// FlushContext number `nth` of the call (counting from 1) answered with `rc`.
struct FlushFault {
    const char* name;
    Op op;
    unsigned nth;
    FaultMode mode;
    std::uint32_t rc;
};

std::ostream& operator<<(std::ostream& out, const FlushFault& f) { return out << f.name; }

// Index in `log` of the record the fault fired on; it must be the nth
// FlushContext and the only faulted record.
std::optional<std::size_t> faulted_flush(const std::vector<WireRecord>& log, const FlushFault& f) {
    std::optional<std::size_t> at;
    unsigned flushes = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].name == "FlushContext" && ++flushes == f.nth) {
            at = i;
        }
    }
    if (!at || log[*at].fault != (f.mode == FaultMode::after ? "after" : "instead") || log[*at].response_code != f.rc) {
        ADD_FAILURE() << "flush " << f.nth << " was not faulted" << describe(log);
        return std::nullopt;
    }
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_TRUE(i == *at || log[i].fault.empty()) << "fault fired on command " << i << describe(log);
    }
    return at;
}

struct SessionFlushCase {
    FlushFault fault;
    const char* label;
};

std::ostream& operator<<(std::ostream& out, const SessionFlushCase& c) { return out << c.fault; }

class WireSessionFlushTest : public SignerWireTest, public ::testing::WithParamInterface<SessionFlushCase> {};

// The command before the flush succeeded, yet the call fails under that
// command's label with the flush's cause, and stops there: everything after
// the failed flush is the close flushing what the call still held.
TEST_P(WireSessionFlushTest, FailsTheCallUnderTheStepsLabel) {
    const SessionFlushCase& c = GetParam();
    swtpm::arm_fault({TPM2_CC_FlushContext, c.fault.nth, c.fault.rc, c.fault.mode});
    Call call = run(c.fault.op);
    EXPECT_EQ(call.status, -1);
    EXPECT_TRUE(call.bytes.empty());
    EXPECT_EQ(call.error(), std::string(function_of(c.fault.op)) + ": " + c.label + rc_text(c.fault.rc));

    const std::vector<WireRecord> log = commands();
    const std::optional<std::size_t> at = faulted_flush(log, c.fault);
    ASSERT_TRUE(at);
    ASSERT_GE(*at, 1u);
    EXPECT_EQ(log[*at - 1].response_code, TPM2_RC_SUCCESS) << log[*at - 1].name << " itself failed";
    for (std::size_t i = *at + 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i].name, "FlushContext") << "the call went on after the failed flush" << describe(log);
    }
}

constexpr std::uint32_t rc_handle_1 = TPM2_RC_HANDLE | TPM2_RC_1;

INSTANTIATE_TEST_SUITE_P(
    Flushes, WireSessionFlushTest,
    ::testing::Values(
        SessionFlushCase{{"create_after", Op::create, 2, FaultMode::after, TPM2_RC_FAILURE}, "TPM2_Create (signer): "},
        SessionFlushCase{{"create_instead", Op::create, 2, FaultMode::instead, rc_handle_1}, "TPM2_Create (signer): "},
        SessionFlushCase{{"public_load_after", Op::public_key, 2, FaultMode::after, rc_handle_1},
                         "TPM2_Load (signer, wrong TPM?): "},
        SessionFlushCase{{"public_load_instead", Op::public_key, 2, FaultMode::instead, TPM2_RC_FAILURE},
                         "TPM2_Load (signer, wrong TPM?): "},
        SessionFlushCase{{"sign_load_after", Op::sign, 2, FaultMode::after, TPM2_RC_FAILURE},
                         "TPM2_Load (signer, wrong TPM?): "},
        SessionFlushCase{{"sign_load_instead", Op::sign, 2, FaultMode::instead, rc_handle_1},
                         "TPM2_Load (signer, wrong TPM?): "},
        SessionFlushCase{{"sign_after", Op::sign, 3, FaultMode::after, rc_handle_1}, "TPM2_Sign (signer): "},
        SessionFlushCase{{"sign_instead", Op::sign, 3, FaultMode::instead, TPM2_RC_FAILURE}, "TPM2_Sign (signer): "}),
    [](const auto& param_info) { return std::string(param_info.param.fault.name); });

class WireFinalFlushTest : public SignerWireTest, public ::testing::WithParamInterface<FlushFault> {};

// The flushes of the loaded key and of the primary at the end do not count:
// the call succeeds with a valid result, and the close (census in TearDown)
// takes care of a handle the TPM still holds.
TEST_P(WireFinalFlushTest, DoesNotFailTheCall) {
    const FlushFault& f = GetParam();
    swtpm::arm_fault({TPM2_CC_FlushContext, f.nth, f.rc, f.mode});
    Call call = run(f.op);
    expect_valid_result(f.op, call);
    faulted_flush(commands(), f);
}

INSTANTIATE_TEST_SUITE_P(
    Flushes, WireFinalFlushTest,
    ::testing::Values(FlushFault{"create_primary_after", Op::create, 3, FaultMode::after, TPM2_RC_FAILURE},
                      FlushFault{"create_primary_instead", Op::create, 3, FaultMode::instead, rc_handle_1},
                      FlushFault{"public_key_after", Op::public_key, 3, FaultMode::after, rc_handle_1},
                      FlushFault{"public_key_instead", Op::public_key, 3, FaultMode::instead, TPM2_RC_FAILURE},
                      FlushFault{"public_primary_instead", Op::public_key, 4, FaultMode::instead, rc_handle_1},
                      FlushFault{"sign_key_instead", Op::sign, 4, FaultMode::instead, rc_handle_1},
                      FlushFault{"sign_primary_after", Op::sign, 5, FaultMode::after, TPM2_RC_FAILURE},
                      FlushFault{"sign_primary_instead", Op::sign, 5, FaultMode::instead, TPM2_RC_FAILURE}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavek::testing
