// SPDX-License-Identifier: Apache-2.0
// Which hint a failed plug-in call gets, from the reasons the plug-in
// really gives (texts taken from the diagnostic plug-in on the software TPM).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "diagnosis/hints.hpp"
#include "diagnosis/loaded_handles.hpp"
#include "diagnosis/selftest.hpp"
#include "plugin/plugin.hpp"

namespace tavek::host {
namespace {

// One failed call and the hint it must get. The reason is the plug-in's whole log line, level and
// target included, or empty when it gave none.
struct HintCase {
    // Becomes the test's name, so it must be unique and hold only letters, digits and underscores.
    const char* cause;
    const char* function;
    const char* reason;
    const char* hint_part;  // nullptr: no hint
};

class HintFor : public testing::TestWithParam<HintCase> {};

TEST_P(HintFor, PicksTheHintOfTheCause) {
    const HintCase& c = GetParam();
    const auto hint = hint_for({c.function, c.reason});
    // No hint is a result in its own right: a reason that tells too little, such as a truncated
    // blob, must not get a guess.
    if (c.hint_part == nullptr) {
        // The message is evaluated only when the check fails, that is, when there is a hint to
        // dereference.
        EXPECT_FALSE(hint) << *hint;
        return;
    }
    // Fatal, because the lines below dereference the hint.
    ASSERT_TRUE(hint) << c.reason;
    // A row names only a fragment of the hint, so the wording around it can change without
    // breaking the test.
    EXPECT_NE(hint->find(c.hint_part), std::string::npos) << *hint;
    // A cause that is not the blob's origin must never send a user to
    // throw a good blob away.
    if (!std::string(c.hint_part).starts_with("made on another TPM")) {
        // Matters where the reason itself carries the label "wrong TPM?": in lockout_at_load the
        // load failed because of the lockout, and the hint must not be led astray by the label.
        EXPECT_EQ(hint->find("another TPM"), std::string::npos) << *hint;
    }
}

// The TPM's message alone does not pick the hint; the step around it counts too. "Authorization
// failure without DA implications" points to the owner password after TPM2_CreatePrimary but to
// the object's own after TPM2_Quote. "Wrong size" means a secret over 128 bytes in TPM2_Create
// (seal), one over 256 bytes in the step "seal sensitive", and gives no hint from TPM2_Sign. In
// turn, the labels "wrong TPM?" and "not provisioned?" also appear with unrelated causes, so they
// prove nothing without the message that follows.
INSTANTIATE_TEST_SUITE_P(
    RealReasons, HintFor,
    testing::Values(
        HintCase{"owner_password", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_CreatePrimary: authorization failure without DA "
                 "implications (associated with session number 1)",
                 "ownerAuthSet"},
        HintCase{"lockout", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_Create (seal): authorizations for objects subject to "
                 "DA protection are not allowed at this time because the TPM is in DA lockout mode",
                 "tpm2_dictionarylockout --clear-lockout"},
        HintCase{"foreign_sealed", "tavek_tpm_unseal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_unseal: TPM2_Load (wrong TPM?): integrity check failed "
                 "(associated with parameter number 1)",
                 "made on another TPM"},
        HintCase{"foreign_signer", "tavek_tpm_signer_sign",
                 "ERROR tavek_tpm_plugin: tavek_tpm_signer_sign: TPM2_Load (signer, wrong TPM?): integrity check "
                 "failed (associated with parameter number 1)",
                 "made on another TPM"},
        HintCase{"secret_too_large", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_Create (seal): structure is the wrong size "
                 "(associated with parameter number 1)",
                 "at most 128 bytes"},
        HintCase{"secret_empty", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_Create (seal): inconsistent attributes (associated "
                 "with parameter number 2)",
                 "empty secret"},
        HintCase{"ek_cert_missing", "tavek_tpm_ek_certificate",
                 "ERROR tavek_tpm_plugin: tavek_tpm_ek_certificate: EK cert NV index not accessible (not "
                 "provisioned?): the handle is not correct for the use (associated with handle number 1)",
                 "0x01C00002"},
        HintCase{"failure_mode", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_CreatePrimary: commands not being accepted because of "
                 "a TPM failure",
                 "failure mode"},
        HintCase{"self_test", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_CreatePrimary: TPM is performing self-tests",
                 "self-test"},
        // The object's own password: counted toward lockout, or not (noDA).
        HintCase{"object_password", "tavek_tpm_unseal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_unseal: TPM2_Unseal: the authorization HMAC check failed and DA "
                 "counter incremented (associated with session number 1)",
                 "every try counts toward the TPM's dictionary-attack lockout, so do not retry"},
        HintCase{"object_password_sign", "tavek_tpm_signer_sign",
                 "ERROR tavek_tpm_plugin: tavek_tpm_signer_sign: TPM2_Sign (signer): the authorization HMAC check "
                 "failed and DA counter incremented (associated with session number 1)",
                 "a password of its own"},
        HintCase{"object_password_no_da", "tavek_tpm_quote",
                 "ERROR tavek_tpm_plugin: tavek_tpm_quote: TPM2_Quote: authorization failure without DA "
                 "implications (associated with session number 1)",
                 "which tavek-tpm cannot give; use an object made without a password"},
        HintCase{"two_objects", "tavek_tpm_unseal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_unseal: TPM2_Load (wrong TPM?): integrity check failed "
                 "(associated with parameter number 1)",
                 "made on another TPM, or on this one before it was cleared, or its two parts come from two "
                 "different objects"},
        // A truncated blob is not foreign, and a cut EK area is not a missing one.
        HintCase{"truncated_blob", "tavek_tpm_unseal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_unseal: sealed blob truncated", nullptr},
        HintCase{"ek_area_empty", "tavek_tpm_ek_certificate",
                 "ERROR tavek_tpm_plugin: tavek_tpm_ek_certificate: EK certificate NV area is empty", nullptr},
        HintCase{"size_elsewhere", "tavek_tpm_signer_sign",
                 "ERROR tavek_tpm_plugin: tavek_tpm_signer_sign: TPM2_Sign (signer): structure is the wrong size",
                 nullptr},
        HintCase{"no_reason", "tavek_tpm_quote", "", nullptr},
        HintCase{"foreign_binding", "tavek_tpm_unseal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_unseal: TPM2_Load (wrong TPM?): public and sensitive portions of "
                 "an object are not cryptographically bound (associated with parameter number 1)",
                 "made on another TPM"},
        // Load failing for causes that say nothing of where the blob came from.
        HintCase{"lockout_at_load", "tavek_tpm_unseal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_unseal: TPM2_Load (wrong TPM?): authorizations for objects subject "
                 "to DA protection are not allowed at this time because the TPM is in DA lockout mode",
                 "tpm2_dictionarylockout --clear-lockout"},
        // A full TPM names its remedy, and never the blob.
        HintCase{"object_memory_at_load", "tavek_tpm_signer_sign",
                 "ERROR tavek_tpm_plugin: tavek_tpm_signer_sign: TPM2_Load (signer, wrong TPM?): out of memory for "
                 "object contexts",
                 "'tpm2_flushcontext -T device:/dev/tpm0 -t; tpm2_flushcontext -T device:/dev/tpm0 -l' run by the "
                 "owner of /dev/tpm0"},
        HintCase{"object_memory_at_primary", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_CreatePrimary: out of memory for object contexts",
                 "no room for another object or session"},
        HintCase{"session_memory", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_CreatePrimary: out of memory for session contexts",
                 "other programs' included"},
        HintCase{"shared_memory", "tavek_tpm_unseal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_unseal: TPM2_Unseal: out of shared object/session memory or "
                 "need space for internal operations",
                 "'tpm2_flushcontext -T device:/dev/tpm0 -t; tpm2_flushcontext -T device:/dev/tpm0 -l'"},
        HintCase{"session_handles", "tavek_tpm_quote",
                 "ERROR tavek_tpm_plugin: tavek_tpm_quote: TPM2_CreatePrimary: out of session handles; a session "
                 "must be flushed before a new session may be created",
                 "'tpm2_flushcontext -T device:/dev/tpm0 -t; tpm2_flushcontext -T device:/dev/tpm0 -l'"},
        // Object handles running out needs a reboot, not a flush.
        HintCase{"object_handles", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_CreatePrimary: out of object handles; a reboot is "
                 "required",
                 nullptr},
        HintCase{"nv_unavailable_at_load", "tavek_tpm_quote",
                 "ERROR tavek_tpm_plugin: tavek_tpm_quote: TPM2_Load (ak, wrong TPM?): the command may require writing "
                 "of NV and NV is not currently accessible",
                 nullptr},
        HintCase{"io_error_at_load", "tavek_tpm_unseal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_unseal: TPM2_Load (wrong TPM?): input/output error", nullptr},
        // The EK label says "(not provisioned?)" whatever the cause.
        HintCase{"ek_label_other_cause", "tavek_tpm_ek_certificate",
                 "ERROR tavek_tpm_plugin: tavek_tpm_ek_certificate: EK cert NV index not accessible (not "
                 "provisioned?): the TPM is rate limiting accesses to prevent wearout of NV",
                 nullptr},
        HintCase{"secret_over_plugin_limit", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: seal sensitive: parameter provided is of the wrong size",
                 "seals at most 256 bytes"}),
    [](const testing::TestParamInfo<HintCase>& param_info) { return std::string(param_info.param.cause); });

// One state of a device node and a fragment of the hint it must get.
struct NodeCase {
    const char* cause;
    NodeState state;
    const char* hint_part;  // nullptr: no hint
};

// Makes the state that a look at the node would leave. The two errors are errno values, 0 for
// success: one for the stat of the node and one for opening it.
NodeState node(const char* path, int stat_error, int open_error) {
    NodeState state;
    state.node = path;
    state.stat_error = stat_error;
    state.open_error = open_error;
    // The mode is the same in each state, so rows differ only in the path and the two errors.
    state.st.st_mode = 0660;
    return state;
}

class NodeHint : public testing::TestWithParam<NodeCase> {};

TEST_P(NodeHint, NamesWhatTheNodeSaid) {
    const NodeCase& c = GetParam();
    const auto hint = node_hint(c.state);
    // Two rows expect no hint: the node that opens, and ENODEV at open, for which node_hint() must
    // stay silent.
    if (c.hint_part == nullptr) {
        EXPECT_FALSE(hint) << *hint;
        return;
    }
    ASSERT_TRUE(hint);
    EXPECT_NE(hint->find(c.hint_part), std::string::npos) << *hint;
    // A node that is there, or cannot even be looked at, is never "missing".
    if (c.state.stat_error != ENOENT) {
        // Looks for the bare word, so no other hint may use "exists" in any sense. Only the row
        // named missing has ENOENT from stat.
        EXPECT_EQ(hint->find("exists"), std::string::npos) << *hint;
    }
}

// The same errno reads differently by where it came from: EACCES at open gives "permission denied
// on", at stat "permission denied looking at". EPERM at open is worded like EACCES. EBUSY has two
// rows because a row checks one fragment, and that hint must say both that another process holds
// the node and that there is no resource manager. The missing hint names both nodes, though the
// state carries only /dev/tpm0.
INSTANTIATE_TEST_SUITE_P(
    Errors, NodeHint,
    testing::Values(NodeCase{"opens", node("/dev/tpmrm0", 0, 0), nullptr},
                    NodeCase{"missing", node("/dev/tpm0", ENOENT, 0), "neither /dev/tpmrm0 nor /dev/tpm0 exists"},
                    NodeCase{"open_denied", node("/dev/tpmrm0", 0, EACCES), "permission denied on /dev/tpmrm0"},
                    NodeCase{"open_not_permitted", node("/dev/tpm0", 0, EPERM), "permission denied on /dev/tpm0"},
                    NodeCase{"stat_denied", node("/dev/tpmrm0", EACCES, 0), "permission denied looking at /dev/tpmrm0"},
                    NodeCase{"busy", node("/dev/tpm0", 0, EBUSY), "another process holds /dev/tpm0"},
                    NodeCase{"busy_names_resource_manager", node("/dev/tpm0", 0, EBUSY), "no resource manager"},
                    NodeCase{"no_device_behind_node", node("/dev/tpm0", 0, ENODEV), nullptr}),
    [](const testing::TestParamInfo<NodeCase>& param_info) { return std::string(param_info.param.cause); });

TEST(SelftestTable, ShowsEachHintOnceUnderTheFirstStepThatMetIt) {
    SelftestReport report;
    const std::string failure_mode = "the TPM is in failure mode";
    // Three steps fail with one and the same hint, which must then appear only under seal-unseal,
    // the first of them.
    for (const char* step : {"seal-unseal", "sign", "quote"}) {
        // The reason is worded differently from the hint; if it held the hint's text, a table that
        // prints reasons could upset the single-occurrence check below.
        report.steps.push_back({step, StepResult::Outcome::failed, 1, "because of a TPM failure", failure_mode});
    }
    // A step with a hint of its own still gets its line, so only a repeated hint may be dropped,
    // not all that come after the first.
    report.steps.push_back({"ek-cert", StepResult::Outcome::failed, 1, "EK", "no EK certificate"});
    const std::string table = selftest_table(report);
    // The newline is part of the search, so nothing may follow the hint on its line.
    EXPECT_NE(table.find("hint (seal-unseal): " + failure_mode + "\n"), std::string::npos) << table;
    // First and last occurrence are the same, so the hint appears once. Two misses would be equal
    // as well, which is why the check above has to find it first.
    EXPECT_EQ(table.find(failure_mode), table.rfind(failure_mode)) << table;
    EXPECT_NE(table.find("hint (ek-cert): no EK certificate\n"), std::string::npos) << table;
    EXPECT_NE(table.find("selftest: FAILED\n"), std::string::npos) << table;
}

TEST(PluginEvent, FormatAndMessage) {
    // An event is a level word, a space, and a target that starts with tavek_tpm_plugin; the
    // target may go on into a module path, as in the next line.
    EXPECT_TRUE(is_plugin_event("ERROR tavek_tpm_plugin: tavek_tpm_unseal: sealed blob too short"));
    EXPECT_TRUE(is_plugin_event("DEBUG tavek_tpm_plugin::backend::imp: tavek-tpm-plugin: no usable TPM (x)"));
    // A line of the TSS library's own log, with a colon instead of a space after the level.
    EXPECT_FALSE(is_plugin_event("WARNING:esys:src/tss2-esys/api/Esys_Create.c:398:Esys_Create_Finish() x"));
    // The right form but another target.
    EXPECT_FALSE(is_plugin_event("ERROR other_library: something"));
    // Level and target are cut off, and the function's name stays in front of the message.
    EXPECT_EQ(event_message("ERROR tavek_tpm_plugin: tavek_tpm_unseal: sealed blob too short"),
              "tavek_tpm_unseal: sealed blob too short");
}

TEST(LoadedHandles, SaysHowManyOfEachAreLoaded) {
    // Transient objects come first and sessions second. A count of exactly 1 is singular, while 0
    // takes the plural, as in "0 sessions".
    EXPECT_EQ(describe_loaded({3, 1}), "3 transient objects and 1 session loaded");
    EXPECT_EQ(describe_loaded({1, 0}), "1 transient object and 0 sessions loaded");
    // A device that cannot be opened gives no count at all, which keeps it apart from a TPM with
    // nothing loaded.
    EXPECT_FALSE(count_loaded("/nonexistent/tpm0"));
}

}  // namespace
}  // namespace tavek::host
