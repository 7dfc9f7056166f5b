// SPDX-License-Identifier: Apache-2.0
// A TPM error at every position of every operation's command sequence.
//
// The expected sequences and the label each position fails under are
// written down here from the operations' definitions, not read back from
// the code: a call that fails must return -1, leave both output slots as the
// caller set them, emit exactly one ERROR event whose text carries the
// step's label, and leave nothing on the TPM. Positions whose failure the
// operation ignores (the final flushes of the child and the primary) must
// let the call succeed. Each position is tried both ways: the command never
// reaches the TPM ("instead"), and the TPM runs it but the answer says it
// failed ("after").
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/rc_text.hpp"
#include "support/event_checks.hpp"
#include "tavek_tpm_plugin.h"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

struct Step {
    TPM2_CC command;
    const char* label;  // nullptr: the operation ignores this step's outcome
};

constexpr TPM2_CC sas = TPM2_CC_StartAuthSession;
constexpr TPM2_CC cp = TPM2_CC_CreatePrimary;
constexpr TPM2_CC flush = TPM2_CC_FlushContext;

std::vector<Step> primary_steps() {
    return {{sas, "TPM2_CreatePrimary: "}, {cp, "TPM2_CreatePrimary: "}, {flush, "TPM2_CreatePrimary: "}};
}

std::vector<Step> creating(const char* create_label) {
    auto steps = primary_steps();
    steps.insert(steps.end(),
                 {{sas, create_label}, {TPM2_CC_Create, create_label}, {flush, create_label}, {flush, nullptr}});
    return steps;
}

std::vector<Step> loading(const char* load_label, std::vector<Step> middle) {
    auto steps = primary_steps();
    steps.insert(steps.end(), {{sas, load_label}, {TPM2_CC_Load, load_label}, {flush, load_label}});
    steps.insert(steps.end(), middle.begin(), middle.end());
    steps.insert(steps.end(), {{flush, nullptr}, {flush, nullptr}});
    return steps;
}

// Blobs the loading operations start from, made once on this TPM.
struct Blobs {
    Bytes sealed, signer, ak;
};

const Blobs& blobs() {
    static const Blobs made = [] {
        Blobs b{seal(bytes_of("fault")).bytes, signer_create().bytes, ak_create().bytes};
        return b;
    }();
    return made;
}

struct Operation {
    const char* name;
    std::vector<Step> steps;
    std::function<std::int32_t(std::uint8_t**, std::size_t*)> call;
};

std::vector<Operation> operations() {
    const Bytes message = bytes_of("a message");
    const Bytes nonce(32, 0x5a);
    return {
        {"tavek_tpm_seal", creating("TPM2_Create (seal): "),
         [](auto out, auto size) {
             static const std::uint8_t secret[] = {1, 2, 3, 4};
             return tavek_tpm_seal(secret, sizeof secret, out, size);
         }},
        {"tavek_tpm_unseal",
         loading("TPM2_Load (wrong TPM?): ",
                 {{sas, "TPM2_Unseal: "}, {TPM2_CC_Unseal, "TPM2_Unseal: "}, {flush, "TPM2_Unseal: "}}),
         [](auto out, auto size) { return tavek_tpm_unseal(blobs().sealed.data(), blobs().sealed.size(), out, size); }},
        {"tavek_tpm_signer_create", creating("TPM2_Create (signer): "),
         [](auto out, auto size) { return tavek_tpm_signer_create(out, size); }},
        {"tavek_tpm_signer_public",
         loading("TPM2_Load (signer, wrong TPM?): ", {{TPM2_CC_ReadPublic, "read_public (signer): "}}),
         [](auto out, auto size) {
             return tavek_tpm_signer_public(blobs().signer.data(), blobs().signer.size(), out, size);
         }},
        {"tavek_tpm_signer_sign",
         loading(
             "TPM2_Load (signer, wrong TPM?): ",
             {{sas, "TPM2_Sign (signer): "}, {TPM2_CC_Sign, "TPM2_Sign (signer): "}, {flush, "TPM2_Sign (signer): "}}),
         [message](auto out, auto size) {
             return tavek_tpm_signer_sign(blobs().signer.data(), blobs().signer.size(), message.data(), message.size(),
                                          out, size);
         }},
        {"tavek_tpm_ak_create", creating("TPM2_Create (ak): "),
         [](auto out, auto size) { return tavek_tpm_ak_create(out, size); }},
        {"tavek_tpm_quote",
         loading("TPM2_Load (ak, wrong TPM?): ", {{TPM2_CC_ReadPublic, "read_public (ak): "},
                                                  {sas, "TPM2_Quote: "},
                                                  {TPM2_CC_Quote, "TPM2_Quote: "},
                                                  {flush, "TPM2_Quote: "}}),
         [nonce](auto out, auto size) {
             return tavek_tpm_quote(blobs().ak.data(), blobs().ak.size(), nonce.data(), nonce.size(), out, size);
         }},
        // The provisioned certificate fits one chunk: one read session. A
        // failed NV buffer query leaves the chunk at 1024 bytes.
        {"tavek_tpm_ek_certificate",
         {{TPM2_CC_NV_ReadPublic, "EK cert NV index not accessible (not provisioned?): "},
          {TPM2_CC_NV_ReadPublic, "EK cert NV read public: "},
          {TPM2_CC_GetCapability, nullptr},
          {sas, "NV read at offset 0: "},
          {TPM2_CC_NV_Read, "NV read at offset 0: "},
          {flush, "NV read at offset 0: "}},
         [](auto out, auto size) { return tavek_tpm_ek_certificate(out, size); }},
    };
}

// The nth occurrence of each step's command code within its sequence.
std::vector<unsigned> occurrences(const std::vector<Step>& steps) {
    std::map<TPM2_CC, unsigned> seen;
    std::vector<unsigned> nth;
    nth.reserve(steps.size());
    for (const Step& step : steps) {
        nth.push_back(++seen[step.command]);
    }
    return nth;
}

// Which handle each FlushContext flushed: a session right after the one
// command it authorized; at the end the loaded child, then the storage
// primary; every handle the call made, exactly once.
void expect_flushes_in_order(const std::vector<swtpm::WireRecord>& records) {
    std::vector<std::uint32_t> made, flushed;
    std::optional<std::uint32_t> session, primary, child;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& record = records[i];
        if (record.command_code == sas && record.response_handle) {
            session = *record.response_handle;
            made.push_back(*session);
        } else if (record.command_code == cp && record.response_handle) {
            primary = *record.response_handle;
            made.push_back(*primary);
        } else if (record.command_code == TPM2_CC_Load && record.response_handle) {
            child = *record.response_handle;
            made.push_back(*child);
        } else if (record.command_code == flush) {
            ASSERT_TRUE(record.flush_handle) << "FlushContext at " << i << " without its handle in the log";
            flushed.push_back(*record.flush_handle);
            if (i > 0 && !records[i - 1].sessions.empty()) {
                EXPECT_EQ(record.flush_handle, records[i - 1].sessions[0].handle)
                    << "the flush after an authorized command is not of its session";
            }
        }
    }
    std::vector<std::uint32_t> tail;
    if (child) {
        tail.push_back(*child);
    }
    if (primary) {
        tail.push_back(*primary);
    }
    ASSERT_GE(flushed.size(), tail.size());
    EXPECT_EQ(std::vector<std::uint32_t>(flushed.end() - static_cast<std::ptrdiff_t>(tail.size()), flushed.end()), tail)
        << "the call ends by flushing the loaded child, then the primary";
    std::sort(made.begin(), made.end());
    std::sort(flushed.begin(), flushed.end());
    EXPECT_EQ(flushed, made) << "every handle the call made is flushed exactly once";
}

// On failure paths as on the success path: every authorized command is
// followed at once by the flush of its session, whatever it returned.
void expect_each_session_flushed_right_after_its_command(const std::vector<swtpm::WireRecord>& records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].sessions.empty()) {
            continue;
        }
        ASSERT_LT(i + 1, records.size()) << records[i].name << " is the last command: its session is never flushed";
        EXPECT_EQ(records[i + 1].command_code, flush)
            << records[i].name << " at " << i << " is not followed by the flush of its session";
        EXPECT_EQ(records[i + 1].flush_handle, records[i].sessions[0].handle)
            << "the flush after " << records[i].name << " is not of its session";
    }
}

// The library itself flushed, with a flush the TPM carried out, every
// handle the TPM gave it; the device's own cleanup at close does not count.
// Except: a flush is sent once, so on /dev/tpmrm0 a flush that went out
// counts whatever its answer (the node flushes at close what the TPM kept).
void expect_library_flushed_every_handle_it_was_given(const std::vector<swtpm::WireRecord>& records) {
    std::vector<std::uint32_t> given, flushed;
    const bool node_flushes_at_close = plugin_node() == swtpm::Node::tpmrm0;
    for (const auto& record : records) {
        if (node_flushes_at_close && record.command_code == flush && record.flush_handle) {
            flushed.push_back(*record.flush_handle);
            continue;
        }
        const bool carried_out = record.fault.empty() ? record.response_code == TPM2_RC_SUCCESS
                                                      : record.fault == "after" && record.tpm_response_code == 0u;
        if (!carried_out) {
            continue;
        }
        if (record.command_code == flush && record.flush_handle) {
            flushed.push_back(*record.flush_handle);
        } else if (record.fault.empty() && record.response_handle) {
            given.push_back(*record.response_handle);
        }
    }
    for (std::uint32_t handle : given) {
        EXPECT_NE(std::find(flushed.begin(), flushed.end(), handle), flushed.end())
            << "handle 0x" << std::hex << handle << " was never flushed by the call";
    }
}

constexpr TPM2_RC injected = TPM2_RC_FAILURE;

class FaultAtEveryStep : public TpmTest {};

TEST_F(FaultAtEveryStep, TheSequenceOnTheWireIsTheOneTheTableAssumesAndFlushesInOrder) {
    TAVEK_NEED_HARNESS();
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        (void)blobs();
        swtpm::clear_wire_logs();
        std::uint8_t* out = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(op.call(&out, &size), 0);
        tavek_tpm_free(out, size);
        const auto records = commands();
        std::vector<TPM2_CC> wire;
        wire.reserve(records.size());
        for (const auto& record : records) {
            wire.push_back(record.command_code);
        }
        // On /dev/tpm0 the connection first lists what is there already.
        std::vector<TPM2_CC> expected;
        if (plugin_node() == swtpm::Node::tpm0) {
            expected = {TPM2_CC_GetCapability, TPM2_CC_GetCapability, TPM2_CC_GetCapability};
        }
        for (const Step& step : op.steps) {
            expected.push_back(step.command);
        }
        ASSERT_EQ(wire, expected);
        expect_flushes_in_order(records);
    }
}

TEST_F(FaultAtEveryStep, FailsUnderTheStepsLabelAndLeavesNothingBehind) {
    TAVEK_NEED_HARNESS();
    (void)blobs();
    for (const Operation& op : operations()) {
        const std::vector<unsigned> nth = occurrences(op.steps);
        for (std::size_t k = 0; k < op.steps.size(); ++k) {
            for (swtpm::FaultMode mode : {swtpm::FaultMode::instead, swtpm::FaultMode::after}) {
                const Step& step = op.steps[k];
                SCOPED_TRACE(std::string(op.name) + " position " + std::to_string(k + 1) +
                             (mode == swtpm::FaultMode::instead ? " (not run)" : " (run, reported failed)"));
                swtpm::clear_wire_logs();
                swtpm::arm_fault({step.command, nth[k], injected, mode});

                CaptureSink sink;
                OutputSlots slots;
                const std::int32_t status = op.call(&slots.ptr, &slots.len);
                const auto events = sink.take();
                swtpm::clear_faults();

                if (step.label == nullptr) {
                    EXPECT_EQ(status, 0) << "an ignored flush failed the call";
                    EXPECT_TRUE(events.empty());
                    if (status == 0) {
                        tavek_tpm_free(slots.ptr, slots.len);
                    }
                } else {
                    EXPECT_EQ(status, -1);
                    EXPECT_TRUE(slots.untouched());
                    expect_one_error_event(events, std::string(op.name) + ": " + step.label + rc_text(injected));
                }

                const auto records = commands();
                expect_each_session_flushed_right_after_its_command(records);
                // A handle the TPM created while its answer said it failed
                // never reached the library. /dev/tpmrm0 flushes it when the
                // call closes the device, as the kernel's resource manager
                // does; on the bare /dev/tpm0 the close sweeps what is loaded
                // beyond what was there at open. Nothing remains on either.
                expect_library_flushed_every_handle_it_was_given(records);
                swtpm::Census left = swtpm::census();
                std::vector<std::uint32_t> all = left.transient;
                all.insert(all.end(), left.loaded_sessions.begin(), left.loaded_sessions.end());
                all.insert(all.end(), left.saved_sessions.begin(), left.saved_sessions.end());
                EXPECT_EQ(all, std::vector<std::uint32_t>{}) << "handles left on the TPM";
                swtpm::flush_all();
            }
        }
    }
}

}  // namespace
}  // namespace tavek::testing
