// SPDX-License-Identifier: Apache-2.0
// The stages of the command path (command_path.hpp), one file each; the
// order they are listed in is made in harness_setup.cpp when the daemon
// starts. Each leaves its own note in the exchange under the name given
// below; another stage asks for a note by that name.
#pragma once

#include "command_path.hpp"
#include "handle_space.hpp"
#include "harness_state.hpp"
#include "swtpm_link.hpp"

#include <memory>
#include <vector>

namespace tavek::swtpm {

// The names of the notes the stages leave (Exchange::note).
inline constexpr const char* fault_note = "fault";
inline constexpr const char* mutation_note = "mutation";
inline constexpr const char* spread_note = "spread";
inline constexpr const char* warning_note = "warnings";
inline constexpr const char* nv_buffer_note = "nv-buffer";
inline constexpr const char* space_note = "space";
inline constexpr const char* retry_note = "retry";

// Writes the node's wire log line when the command is answered: what the
// path stamped, the answer and the stages' notes. Placed first, it sees the
// answer last, after the latency.
std::unique_ptr<Stage> wire_log_stage();
// The answer is ready no sooner than the profile's delay after arrival.
std::unique_ptr<Stage> latency_stage(const LatencyProfile& latency);
// The next TPM2_Create answer with an outPrivate of an armed size.
std::unique_ptr<Stage> forge_stage(ForgeOrder& order);
// The TPM's answers damaged as armed (the hostile TPM).
std::unique_ptr<Stage> mutation_stage(MutationTable& mutations);
// Any of the TPM's answers damaged by chance, as armed (spread damage).
std::unique_ptr<Stage> spread_stage(SpreadTable& spread);
// Armed faults: an answer in the TPM's place, or after it.
std::unique_ptr<Stage> fault_stage(FaultTable& faults);
// The warning table: a TPM that answers RETRY, TESTING, a failure...
std::unique_ptr<Stage> warning_stage(WarningTable& warnings);
// The resource manager: the open file's handle space around its command
// (tpmrm0; a file without a space passes).
std::unique_ptr<Stage> space_stage(ResourceManager& manager);
// The driver sends a command again while the TPM answers TPM_RC_RETRY:
// through the stages given, which it runs itself.
std::unique_ptr<Stage> retry_stage(std::vector<std::unique_ptr<Stage>> below);
// The NV buffer profile: larger reads refused, the buffer size answered.
std::unique_ptr<Stage> nv_buffer_stage(const NvBufferProfile& nv_buffer);
// swtpm itself.
std::unique_ptr<Stage> tpm_stage(SwtpmLink& tpm);

}  // namespace tavek::swtpm
