// SPDX-License-Identifier: Apache-2.0
#include "e2e_checks.hpp"

#include <algorithm>

#include <tss2/tss2_tpm2_types.h>

#include "backend/rc_text.hpp"
#include "support/capture_sink.hpp"
#include "support/event_checks.hpp"

namespace tavek::testing {

// Turns the harness's node counters, wire log and census into plain values and gtest expectations.
// The two readers that query the harness for counters or the wire log return zeros or an empty
// optional when it is absent, so checks built on them still run. The refusal checks use these
// readers: one compares counter snapshots from before and after a call, the other matches the
// call's error text to the last response code on the wire. The session and handle checks work on
// records the caller passes in, and depend on their order. PrintTo lets gtest show both counters
// when a comparison fails.
void PrintTo(const DeviceActivity& activity, std::ostream* out) {
    *out << "{opens " << activity.opens << ", commands " << activity.commands << "}";
}

DeviceActivity device_activity() {
    if (!swtpm::harness_available()) {
        return {};
    }
    DeviceActivity activity;
    for (swtpm::Node node : {swtpm::Node::tpmrm0, swtpm::Node::tpm0}) {
        const swtpm::NodeStats stats = swtpm::node_stats(node);
        // Refused opens are added so that a mere attempt to reach the TPM also changes the total.
        activity.opens += stats.opens + stats.denied_opens;
        activity.commands += stats.commands;
    }
    return activity;
}

std::optional<std::uint32_t> last_response_code(const std::string& name) {
    if (!swtpm::harness_available()) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> rc;
    for (const auto& record : swtpm::wire_log(swtpm::Node::tpmrm0)) {
        if (record.name == name) {
            // Each later match overwrites the earlier one, so the newest record wins.
            rc = record.response_code;
        }
    }
    return rc;
}

std::vector<std::string> names_of(const std::vector<swtpm::WireRecord>& records) {
    std::vector<std::string> names;
    names.reserve(records.size());
    for (const auto& record : records) {
        names.push_back(record.name);
    }
    return names;
}

std::vector<const swtpm::WireRecord*> all_named(const std::vector<swtpm::WireRecord>& records,
                                                const std::string& name) {
    std::vector<const swtpm::WireRecord*> found;
    for (const auto& record : records) {
        if (record.name == name) {
            // The pointers refer into the caller's vector, which must outlive the result and must
            // not be resized meanwhile.
            found.push_back(&record);
        }
    }
    return found;
}

std::size_t expect_session_per_command(const std::vector<swtpm::WireRecord>& records,
                                       const std::function<SessionExpectation(const std::string& name)>& expected) {
    std::size_t authorized = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const swtpm::WireRecord& record = records[i];
        // Commands without sessions are skipped and not counted, which also guarantees that
        // sessions[0] exists below.
        if (record.sessions.empty()) {
            continue;
        }
        SCOPED_TRACE("command #" + std::to_string(i) + " " + record.name);
        ++authorized;
        const SessionExpectation want = expected(record.name);
        EXPECT_EQ(record.sessions.size(), 1u);
        EXPECT_EQ(unsigned{record.sessions[0].attributes}, unsigned{want.attributes}) << "session attributes";
        // Both neighbours are read below, so the first and last records cannot qualify. With three
        // records only index 1 has a record on each side.
        if (i == 0 || i + 1 == records.size()) {
            ADD_FAILURE() << "no session start before it or no flush after it";
            continue;
        }
        const swtpm::WireRecord& start = records[i - 1];
        EXPECT_EQ(start.name, "StartAuthSession");
        // Wrapping the handle in an optional makes a start that returned no handle compare unequal
        // instead of being dereferenced.
        EXPECT_EQ(start.response_handle, std::optional<std::uint32_t>(record.sessions[0].handle));
        EXPECT_EQ(start.handles, (std::vector<std::uint32_t>{want.tpm_key, TPM2_RH_NULL})) << "tpmKey, bind";
        EXPECT_EQ(records[i + 1].name, "FlushContext");
    }
    return authorized;
}

bool expect_tpm_empty() {
    const swtpm::Census left = swtpm::census();
    EXPECT_TRUE(left.transient.empty()) << left.transient.size() << " transient object(s) left on the TPM";
    EXPECT_TRUE(left.loaded_sessions.empty()) << left.loaded_sessions.size() << " loaded session(s) left";
    EXPECT_TRUE(left.saved_sessions.empty()) << left.saved_sessions.size() << " saved session(s) left";
    return left.empty();
}

std::vector<std::uint32_t> handles_never_flushed(const std::vector<swtpm::WireRecord>& records,
                                                 bool node_flushes_at_close) {
    std::vector<std::uint32_t> open;
    for (const auto& record : records) {
        // A flush that went out is the call's last word on its handle,
        // whatever came back: through a node that flushes at close, the
        // node takes it if the TPM did not.
        if (node_flushes_at_close && record.command_code == TPM2_CC_FlushContext && record.flush_handle) {
            // Handle values can be given out again, so order matters: erasing here leaves a later
            // record free to add the same value anew.
            std::erase(open, *record.flush_handle);
            continue;
        }
        if (!record.mutation.empty()) {
            continue;  // what the client read is not what the TPM did
        }
        // Without a fault the client's response code decides. Under an "after" fault the TPM's own
        // code does: a flush the TPM answered with 0 counts as done even if the client received an
        // error. Any other fault counts as not carried out.
        const bool tpm_ok = record.fault.empty() ? record.response_code == TPM2_RC_SUCCESS
                                                 : record.fault == "after" && record.tpm_response_code == 0u;
        if (!tpm_ok) {
            continue;
        }
        if (record.command_code == TPM2_CC_FlushContext && record.flush_handle) {
            // For example, a create returning 0x80000000 adds that handle and a successful flush
            // of it removes it, leaving the list empty.
            std::erase(open, *record.flush_handle);
        } else if (record.fault.empty() && record.response_handle) {
            open.push_back(*record.response_handle);
        }
    }
    return open;
}

::testing::AssertionResult has_label_and_cause(const std::string& text, const std::string& label) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (text.rfind(label, 0) != 0) {
        return ::testing::AssertionFailure() << '"' << text << "\" does not start with \"" << label << '"';
    }
    // The prefix already matched, so equal length means the text is the label alone.
    if (text.size() == label.size()) {
        return ::testing::AssertionFailure() << '"' << text << "\" has no cause after the label";
    }
    return ::testing::AssertionSuccess();
}

void expect_tpm_refusal(const Call& call, const std::string& label, const std::string& command) {
    EXPECT_EQ(call.status, -1);
    EXPECT_TRUE(call.bytes.empty());
    EXPECT_TRUE(has_label_and_cause(call.error(), label));
    // Without a recorded answer, only the checks above apply.
    if (const std::optional<std::uint32_t> rc = last_response_code(command)) {
        EXPECT_NE(*rc, TPM2_RC_SUCCESS) << command << " succeeded on the wire";
        EXPECT_EQ(call.error(), label + rc_text(*rc));
    }
}

void expect_p256_signing_key(const TPMT_PUBLIC& area, TPMA_OBJECT attributes) {
    EXPECT_EQ(area.type, TPM2_ALG_ECC);
    EXPECT_EQ(area.nameAlg, TPM2_ALG_SHA256);
    EXPECT_EQ(area.objectAttributes, attributes);
    EXPECT_EQ(area.authPolicy.size, 0u);
    const TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
    EXPECT_EQ(ecc.symmetric.algorithm, TPM2_ALG_NULL);
    EXPECT_EQ(ecc.scheme.scheme, TPM2_ALG_ECDSA);
    EXPECT_EQ(ecc.scheme.details.ecdsa.hashAlg, TPM2_ALG_SHA256);
    EXPECT_EQ(ecc.curveID, TPM2_ECC_NIST_P256);
    EXPECT_EQ(ecc.kdf.scheme, TPM2_ALG_NULL);
    // A P-256 coordinate is 256 bits, hence 32 bytes.
    EXPECT_EQ(area.unique.ecc.x.size, 32u);
    EXPECT_EQ(area.unique.ecc.y.size, 32u);
}

void expect_silent_refusal(const RawCall& call) {
    OutputSlots slots;
    // The snapshot must precede the call, since the counters are running totals and only their
    // difference shows what the call did.
    const DeviceActivity before = device_activity();
    CaptureSink sink;
    EXPECT_EQ(call(&slots.ptr, &slots.len), -1);
    EXPECT_TRUE(sink.take().empty()) << "the refusal emitted an event";
    EXPECT_TRUE(slots.untouched()) << "an output slot changed";
    EXPECT_EQ(device_activity(), before) << "the TPM was opened or sent a command";
}

}  // namespace tavek::testing
