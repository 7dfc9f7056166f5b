// SPDX-License-Identifier: Apache-2.0
#include "tpm_actions.hpp"

#include "control/control_text.hpp"
#include "wire.hpp"

#include <tss2/tss2_tpm2_types.h>

#include "backend/transport/raw_commands.hpp"

namespace tavek::swtpm {
namespace {

// Handles of one type, starting at `first`, as the TPM lists them. The
// TPM answers for sessions by the first handle's type (0x02: loaded, 0x03:
// saved) but lists each session with the handle it has, 0x02 or 0x03.
bool same_kind(std::uint32_t type, std::uint32_t asked) {
    // Both arguments keep the type in the top byte, as in 0x02000000, so the constants are shifted
    // to match. The two session types count as one only if a session was asked for.
    const bool session_asked = asked == TPM2_HT_HMAC_SESSION << 24 || asked == TPM2_HT_POLICY_SESSION << 24;
    const bool session = type == TPM2_HT_HMAC_SESSION << 24 || type == TPM2_HT_POLICY_SESSION << 24;
    return type == asked || (session_asked && session);
}

// Asks page by page until the TPM reports no more or a handle of another kind turns up, which is a
// normal end. Handles are appended as they come, so after a failure `out` may hold part of the
// list.
bool list_handles(SwtpmLink& tpm, std::uint32_t first, std::vector<std::uint32_t>& out, std::string& error) {
    const std::uint32_t type = first & 0xff000000u;
    std::uint32_t next = first;
    for (;;) {
        auto response = tpm.transact(raw::get_handles(next));
        if (!response) {
            error = "no answer from swtpm: " + response.error().text;
            return false;
        }
        auto header = parse_header(*response);
        // Checked before decoding, because a failed command's response carries no capability data.
        if (!header || header->code != TPM2_RC_SUCCESS) {
            error =
                "TPM2_GetCapability failed with " + (header ? hex32(header->code) : std::string("a short response"));
            return false;
        }
        raw::Capability listed;
        const TSS2_RC rc = raw::unmarshal_capability(*response, listed);
        if (rc != TSS2_RC_SUCCESS || listed.data.capability != TPM2_CAP_HANDLES) {
            error = "TPM2_GetCapability answer does not decode (" + hex32(rc) + ", " +
                    std::to_string(response->size()) + " bytes)";
            return false;
        }
        const TPML_HANDLE& list = listed.data.data.handles;
        for (std::uint32_t i = 0; i < list.count; ++i) {
            if (!same_kind(list.handle[i] & 0xff000000u, type)) {
                return true;
            }
            out.push_back(list.handle[i]);
        }
        // The test for an empty list also guards the next line: count - 1 would wrap around, and
        // there would be no last handle to go on from.
        if (!listed.more || list.count == 0) {
            return true;
        }
        // Goes on one past the last handle, with the type first asked for put back. A listing
        // begun at 0x02000000 whose page ends with 0x03000005 continues at 0x02000006, and so
        // stays with the loaded sessions.
        next = type | ((list.handle[list.count - 1] & 0x00ffffffu) + 1);
    }
}

void append_lines(std::string& out, const char* label, const std::vector<std::uint32_t>& handles) {
    for (std::uint32_t h : handles) {
        out += std::string(label) + " " + hex32(h) + "\n";
    }
}

}  // namespace

std::optional<HandleCensus> take_census(SwtpmLink& tpm, std::string& error) {
    HandleCensus census;
    // The first listing that fails skips the rest, so `error` is about that one, and the handles
    // found so far are discarded.
    if (!list_handles(tpm, TPM2_TRANSIENT_FIRST, census.transient, error) ||
        !list_handles(tpm, TPM2_LOADED_SESSION_FIRST, census.loaded_sessions, error) ||
        !list_handles(tpm, TPM2_ACTIVE_SESSION_FIRST, census.saved_sessions, error)) {
        return std::nullopt;
    }
    return census;
}

std::string census_text(const HandleCensus& census) {
    // A TPM that holds none of these gives an empty text.
    std::string out;
    append_lines(out, "transient", census.transient);
    append_lines(out, "loaded-session", census.loaded_sessions);
    append_lines(out, "saved-session", census.saved_sessions);
    return out;
}

std::optional<std::uint32_t> reset_lockout(SwtpmLink& tpm) {
    auto response = tpm.transact(raw::lockout_reset());
    if (!response) {
        return std::nullopt;
    }
    auto header = parse_header(*response);
    // A response too short for a header counts as TPM2_RC_FAILURE, so nullopt is left to mean that
    // no answer came.
    return header ? header->code : TPM2_RC_FAILURE;
}

// `error` must come in empty: only the first refusal is written to it, and text already there
// would be kept and taken for a failure of this run.
std::optional<unsigned> flush_everything(SwtpmLink& tpm, std::string& error) {
    auto census = take_census(tpm, error);
    if (!census) {
        return std::nullopt;
    }
    // The whole list is taken before the first flush, so that flushing does not change what is
    // still being listed.
    std::vector<std::uint32_t> handles = census->transient;
    handles.insert(handles.end(), census->loaded_sessions.begin(), census->loaded_sessions.end());
    handles.insert(handles.end(), census->saved_sessions.begin(), census->saved_sessions.end());
    unsigned flushed = 0;
    for (std::uint32_t h : handles) {
        auto response = tpm.transact(raw::flush_context(h));
        auto header = response ? parse_header(*response) : std::nullopt;
        // A missing or short answer ends the run, unlike a refusal by the TPM. The message
        // replaces an earlier refusal's, and the count is lost although the handles flushed so far
        // are gone.
        if (!header) {
            error = "no answer from swtpm";
            return std::nullopt;
        }
        if (header->code != TPM2_RC_SUCCESS) {
            // Keep going: flush what can be flushed, report the first failure.
            if (error.empty()) {
                error = "TPM2_FlushContext(" + hex32(h) + ") failed with " + hex32(header->code);
            }
            continue;
        }
        ++flushed;
    }
    return flushed;
}

// No answer, a short one and a refusal all come back as false; the caller cannot tell them apart.
bool flush_one(SwtpmLink& tpm, std::uint32_t handle) {
    auto response = tpm.transact(raw::flush_context(handle));
    auto header = response ? parse_header(*response) : std::nullopt;
    return header && header->code == TPM2_RC_SUCCESS;
}

}  // namespace tavek::swtpm
