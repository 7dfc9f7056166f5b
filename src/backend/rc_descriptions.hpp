// SPDX-License-Identifier: Apache-2.0
#pragma once
// The descriptions of the TPM response codes that a reader of the error
// texts acts on (the command-line host's hints): rc_text's tables use these
// names, and the hints look for the same names, so both sides agree on the
// words by construction. Named after the TPM's TPM_RC_ codes.
#include <string_view>

namespace tavek::rc_description {

// Format-one errors.
inline constexpr std::string_view attributes = "inconsistent attributes";
inline constexpr std::string_view value = "value is out of range or is not correct for the context";
inline constexpr std::string_view handle = "the handle is not correct for the use";
inline constexpr std::string_view auth_fail = "the authorization HMAC check failed and DA counter incremented";
inline constexpr std::string_view size = "structure is the wrong size";
inline constexpr std::string_view integrity = "integrity check failed";
inline constexpr std::string_view bad_auth = "authorization failure without DA implications";
inline constexpr std::string_view binding =
    "public and sensitive portions of an object are not cryptographically bound";

// Format-zero errors.
inline constexpr std::string_view failure = "commands not being accepted because of a TPM failure";
inline constexpr std::string_view needs_test = "some function needs testing";
inline constexpr std::string_view sensitive = "the sensitive area did not unmarshal correctly after decryption";

// Format-zero warnings.
inline constexpr std::string_view object_memory = "out of memory for object contexts";
inline constexpr std::string_view session_memory = "out of memory for session contexts";
inline constexpr std::string_view memory = "out of shared object/session memory or need space for internal operations";
inline constexpr std::string_view session_handles =
    "out of session handles; a session must be flushed before a new session may be created";
inline constexpr std::string_view testing = "TPM is performing self-tests";
inline constexpr std::string_view lockout =
    "authorizations for objects subject to DA protection are not allowed at this time because the TPM is in DA "
    "lockout mode";

}  // namespace tavek::rc_description
