// SPDX-License-Identifier: Apache-2.0
#pragma once
// A TPM played from a transcript, put in place of the device TCTI at link
// time: this file's open_device_tcti and close_device_tcti replace
// src/backend/transport/device_tcti.cpp in the fuzz targets, so the plug-in's own
// code runs unchanged above it.
//
// A transcript is a list of entries, each a command code and the answer the
// TPM gave to it. A command is answered by the next unused entry for its
// code; a code with none left gets a refusal (TPM_RC_FAILURE), a flush a
// success. An entry may say that its answer never arrived.
//
// The TPM keeps the books the checks need: every handle it gave in an
// intact successful answer, and every TPM2_FlushContext that went out.
#include <cstdint>
#include <functional>
#include <span>
#include <tss2/tss2_tcti.h>
#include <vector>

namespace tavek::fuzz {

struct Entry {
    std::uint32_t command_code = 0;
    bool received = true;
    std::vector<std::uint8_t> answer;
};

struct ScriptedTpm {
    std::vector<Entry> transcript;
    std::size_t cursor = 0;
    // Handles given and not flushed since; flushes that went out remove them.
    std::vector<std::uint32_t> outstanding;
    // An answer was lost or cut: a real device would be stuck or closed.
    bool device_failed = false;
    bool opened_tpmrm0 = false;
    // When set, commands go to this TCTI and its answers are appended to
    // the transcript (recording).
    std::function<TSS2_TCTI_CONTEXT*(const char* node)> open_forward;
    std::function<void(TSS2_TCTI_CONTEXT*)> close_forward;
};

// The TPM that open_device_tcti connects to.
ScriptedTpm& scripted_tpm();

// Transcript <-> bytes: per entry a 4-byte command code, a 2-byte length
// (0xFFFF: never received) and the answer, all big-endian.
std::vector<Entry> parse_transcript(std::span<const std::uint8_t> bytes);
void append_transcript(const std::vector<Entry>& entries, std::vector<std::uint8_t>& out);

}  // namespace tavek::fuzz
