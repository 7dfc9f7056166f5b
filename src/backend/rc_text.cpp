// SPDX-License-Identifier: Apache-2.0
#include "backend/rc_text.hpp"

#include "backend/fatal.hpp"
#include "backend/rc_descriptions.hpp"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

namespace tavek {
namespace {

// Turns a TSS2 response code into an English cause or a structural rendering of its fields. The
// layer bits choose the path: codes from the TPM are split by tpm_fields() and looked up in one of
// three tables, while codes of the software stack are looked up by their low sixteen bits in a
// fourth. Both renderings first end the process if the code reports memory exhaustion in an
// in-process layer. The tables are constant and nothing is kept between calls.
struct Entry {
    std::uint32_t number;
    std::string_view text;
};

// Doubles as a marker: lookup() returns it for a number with no entry, and tpm_text() compares
// against it to leave off the parameter, session or handle suffix.
constexpr std::string_view not_recognized = "response code not recognized";

// Format-one codes (bit 7 set), keyed by the error number in bits 0..5.
constexpr Entry fmt1_errors[] = {
    {0x01, "asymmetric algorithm not supported or not correct"},
    {0x02, rc_description::attributes},
    {0x03, "hash algorithm not supported or not appropriate"},
    {0x04, rc_description::value},
    {0x05, "hierarchy is not enabled or is not correct for the use"},
    {0x07, "key size is not supported"},
    {0x08, "mask generation function not supported"},
    {0x09, "mode of operation not supported"},
    {0x0a, "the type of the value is not appropriate for the use"},
    {0x0b, rc_description::handle},
    {0x0c, "unsupported key derivation function or function not appropriate for use"},
    {0x0d, "value was out of allowed range"},
    {0x0e, rc_description::auth_fail},
    {0x0f, "invalid nonce size or nonce value mismatch"},
    {0x10, "authorization requires assertion of physical presence"},
    {0x12, "unsupported or incompatible scheme"},
    {0x15, rc_description::size},
    {0x16, "unsupported symmetric algorithm or key size, or not appropriate for instance"},
    {0x17, "incorrect structure tag"},
    {0x18, "union selector is incorrect"},
    {0x1a, "the TPM was unable to unmarshal a value because there were not enough octets in the input buffer"},
    {0x1b, "the signature is not valid"},
    {0x1c, "key fields are not compatible with the selected use"},
    {0x1d, "a policy check failed"},
    {0x1f, rc_description::integrity},
    {0x20, "invalid ticket"},
    {0x21, "reserved bits not set to zero as required"},
    {0x22, rc_description::bad_auth},
    {0x23, "the policy has expired"},
    {0x24,
     "the command code in the policy is not the command code of the command, or the policy references a command that "
     "is not implemented"},
    {0x25, rc_description::binding},
    {0x26, "curve not supported"},
    {0x27, "point is not on the required curve"},
};

// Format-zero errors (bits 7 and 11 clear), keyed by bits 0..6.
constexpr Entry fmt0_errors[] = {
    {0x00, "TPM not initialized by TPM2_Startup or already initialized"},
    {0x01, rc_description::failure},
    {0x03, "improper use of a sequence handle"},
    {0x0b, "private area error (not currently used)"},
    {0x19, "HMAC error (not currently used)"},
    {0x20, "the command is disabled"},
    {0x21, "command failed because audit sequence required exclusivity"},
    {0x24, "authorization handle is not correct for command"},
    {0x25, "command requires an authorization session for handle and it is not present"},
    {0x26, "policy failure in math operation or an invalid authPolicy value"},
    {0x27, "PCR check fail"},
    {0x28, "PCR have changed since checked"},
    {0x2d, "the TPM is in field upgrade mode, or TPM2_FieldUpgradeData was used while it is not"},
    {0x2e, "context ID counter is at maximum"},
    {0x2f, "authValue or authPolicy is not available for selected entity"},
    {0x30, "a _TPM_Init and Startup(CLEAR) is required before the TPM can resume operation"},
    {0x31, "the protection algorithms (hash and symmetric) are not reasonably balanced"},
    {0x42, "command commandSize value is inconsistent with contents of the command buffer"},
    {0x43, "command code not supported"},
    {0x44, "the value of authorizationSize is out of range or the authorization area is larger than required"},
    {0x45, "use of an authorization session with a command that cannot have an authorization session"},
    {0x46, "NV offset+size is out of range"},
    {0x47, "requested allocation size is larger than allowed"},
    {0x48, "NV access locked"},
    {0x49, "NV access authorization fails in command actions"},
    {0x4a, "an NV index is used before being initialized or the saved state could not be restored"},
    {0x4b, "insufficient space for NV allocation"},
    {0x4c, "NV index or persistent object already defined"},
    {0x50, "context in TPM2_ContextLoad() is not valid"},
    {0x51, "cpHash value already set or not correct for use"},
    {0x52, "handle for parent is not a valid parent"},
    {0x53, rc_description::needs_test},
    {0x54, "an internal function cannot process a request due to an unspecified problem"},
    {0x55, rc_description::sensitive},
};

// Format-zero warnings (bit 11 set), keyed by bits 0..6.
constexpr Entry fmt0_warnings[] = {
    {0x01, "gap for context ID is too large"},
    {0x02, rc_description::object_memory},
    {0x03, rc_description::session_memory},
    {0x04, rc_description::memory},
    {0x05, rc_description::session_handles},
    {0x06, "out of object handles; a reboot is required"},
    {0x07, "bad locality"},
    {0x08, "the TPM has suspended operation on the command; the command may be retried"},
    {0x09, "the command was canceled"},
    {0x0a, rc_description::testing},
    {0x10, "the 1st handle in the handle area references a transient object or session that is not loaded"},
    {0x11, "the 2nd handle in the handle area references a transient object or session that is not loaded"},
    {0x12, "the 3rd handle in the handle area references a transient object or session that is not loaded"},
    {0x13, "the 4th handle in the handle area references a transient object or session that is not loaded"},
    {0x14, "the 5th handle in the handle area references a transient object or session that is not loaded"},
    {0x15, "the 6th handle in the handle area references a transient object or session that is not loaded"},
    {0x16, "the 7th handle in the handle area references a transient object or session that is not loaded"},
    {0x18, "the 1st authorization session handle references a session that is not loaded"},
    {0x19, "the 2nd authorization session handle references a session that is not loaded"},
    {0x1a, "the 3rd authorization session handle references a session that is not loaded"},
    {0x1b, "the 4th authorization session handle references a session that is not loaded"},
    {0x1c, "the 5th authorization session handle references a session that is not loaded"},
    {0x1d, "the 6th authorization session handle references a session that is not loaded"},
    {0x1e, "the 7th authorization session handle references a session that is not loaded"},
    {0x20, "the TPM is rate limiting accesses to prevent wearout of NV"},
    {0x21, rc_description::lockout},
    {0x22, "the TPM was not able to start the command"},
    {0x23, "the command may require writing of NV and NV is not currently accessible"},
    {0x7f, "reserved value that the TPM shall not return"},
};

// Codes made by the software stack's own layers carry a base code, not a
// TPM code, in their low sixteen bits.
constexpr Entry tss_base_codes[] = {
    {TSS2_BASE_RC_GENERAL_FAILURE, "general failure"},
    {TSS2_BASE_RC_NOT_IMPLEMENTED, "functionality not implemented"},
    {TSS2_BASE_RC_BAD_CONTEXT, "bad context structure"},
    {TSS2_BASE_RC_ABI_MISMATCH, "ABI version mismatch"},
    {TSS2_BASE_RC_BAD_REFERENCE, "bad reference: a required pointer is null"},
    {TSS2_BASE_RC_INSUFFICIENT_BUFFER, "insufficient buffer"},
    {TSS2_BASE_RC_BAD_SEQUENCE, "bad sequence: function called in the wrong order"},
    {TSS2_BASE_RC_NO_CONNECTION, "no connection to the next lower layer"},
    {TSS2_BASE_RC_TRY_AGAIN, "operation timed out, try again"},
    {TSS2_BASE_RC_IO_ERROR, "input/output error"},
    {TSS2_BASE_RC_BAD_VALUE, "bad value"},
    {TSS2_BASE_RC_NOT_PERMITTED, "operation not permitted"},
    {TSS2_BASE_RC_INVALID_SESSIONS, "invalid sessions: the command does not use the sessions given"},
    {TSS2_BASE_RC_NO_DECRYPT_PARAM, "the command has no parameter that can be decrypted"},
    {TSS2_BASE_RC_NO_ENCRYPT_PARAM, "the command has no parameter that can be encrypted"},
    {TSS2_BASE_RC_BAD_SIZE, "bad size"},
    {TSS2_BASE_RC_MALFORMED_RESPONSE, "malformed response"},
    {TSS2_BASE_RC_INSUFFICIENT_CONTEXT, "insufficient context: the context is not large enough"},
    {TSS2_BASE_RC_INSUFFICIENT_RESPONSE, "insufficient response: the response is not long enough"},
    {TSS2_BASE_RC_INCOMPATIBLE_TCTI, "unknown or incompatible TCTI version"},
    {TSS2_BASE_RC_NOT_SUPPORTED, "functionality not supported"},
    {TSS2_BASE_RC_BAD_TCTI_STRUCTURE, "bad TCTI context structure"},
    {TSS2_BASE_RC_MEMORY, "memory allocation failed"},
    {TSS2_BASE_RC_BAD_TR, "bad TR: invalid ESYS_TR handle"},
    {TSS2_BASE_RC_MULTIPLE_DECRYPT_SESSIONS, "more than one session with the decrypt attribute set"},
    {TSS2_BASE_RC_MULTIPLE_ENCRYPT_SESSIONS, "more than one session with the encrypt attribute set"},
    {TSS2_BASE_RC_RSP_AUTH_FAILED, "response authorization failed: the TPM's response HMAC did not verify"},
    {TSS2_BASE_RC_NO_CONFIG, "no configuration"},
    {TSS2_BASE_RC_BAD_PATH, "bad path"},
    {TSS2_BASE_RC_NOT_DELETABLE, "object not deletable"},
    {TSS2_BASE_RC_PATH_ALREADY_EXISTS, "path already exists"},
    {TSS2_BASE_RC_KEY_NOT_FOUND, "key not found"},
    {TSS2_BASE_RC_SIGNATURE_VERIFICATION_FAILED, "signature verification failed"},
    {TSS2_BASE_RC_HASH_MISMATCH, "hash mismatch"},
    {TSS2_BASE_RC_KEY_NOT_DUPLICABLE, "key not duplicable"},
    {TSS2_BASE_RC_PATH_NOT_FOUND, "path not found"},
    {TSS2_BASE_RC_NO_CERT, "no certificate"},
    {TSS2_BASE_RC_NO_PCR, "no PCR"},
    {TSS2_BASE_RC_PCR_NOT_RESETTABLE, "PCR not resettable"},
    {TSS2_BASE_RC_BAD_TEMPLATE, "bad template"},
    {TSS2_BASE_RC_AUTHORIZATION_FAILED, "authorization failed"},
    {TSS2_BASE_RC_AUTHORIZATION_UNKNOWN, "authorization unknown"},
    {TSS2_BASE_RC_NV_NOT_READABLE, "NV index not readable"},
    {TSS2_BASE_RC_NV_TOO_SMALL, "NV index too small"},
    {TSS2_BASE_RC_NV_NOT_WRITEABLE, "NV index not writeable"},
    {TSS2_BASE_RC_POLICY_UNKNOWN, "policy unknown"},
    {TSS2_BASE_RC_NV_WRONG_TYPE, "NV index of the wrong type"},
    {TSS2_BASE_RC_NAME_ALREADY_EXISTS, "name already exists"},
    {TSS2_BASE_RC_NO_TPM, "no TPM"},
    {TSS2_BASE_RC_BAD_KEY, "bad key"},
    {TSS2_BASE_RC_NO_HANDLE, "no handle"},
    {TSS2_BASE_RC_NOT_PROVISIONED, "not provisioned"},
    {TSS2_BASE_RC_ALREADY_PROVISIONED, "already provisioned"},
};

// A linear scan that returns the first match. The view returned refers to constant text, so it
// stays valid after the call. Numbers missing from a table, such as 0x06 among the format-one
// errors, yield not_recognized rather than an empty view, so callers have words to print in every
// case.
std::string_view lookup(std::span<const Entry> table, std::uint32_t number) {
    for (const Entry& e : table) {
        if (e.number == number) {
            return e.text;
        }
    }
    return not_recognized;
}

// Fields of the low twelve bits in the TPM's response-code format.
struct TpmFields {
    bool format_one;  // bit 7
    // Takes precedence over the session and handle readings of n.
    bool parameter;   // bit 6, format one
    // A parameter number if the parameter flag is set; otherwise 8 and above mean a session,
    // numbered from n - 8, and lower values a handle.
    unsigned n;       // bits 8..11, format one
    bool vendor;      // bit 10, format zero
    bool warning;     // bit 11, format zero
    unsigned error;   // bits 0..5 (format one) or 0..6 (format zero)
};

// Looks only at the low twelve bits, so callers may pass a code with its layer still on. For
// example, 0x1cb has bits 7 and 6 set, giving format one, parameter, n = 1 and error 0x0b; 0x921
// has bit 7 clear and bit 11 set, giving a format-zero warning with error 0x21.
TpmFields tpm_fields(TSS2_RC rc) {
    // Zeroed first, because each branch fills only its own format's fields; the other format's
    // stay false or 0.
    TpmFields f{};
    // Has to be decided first: bits 8 to 11 are one number in format one but separate flags in
    // format zero, and bit 6 is a flag in one and part of the error number in the other.
    f.format_one = (rc & 0x080u) != 0;
    if (f.format_one) {
        f.parameter = (rc & 0x040u) != 0;
        f.n = (rc >> 8) & 0xfu;
        f.error = rc & 0x3fu;
    } else {
        f.vendor = (rc & 0x400u) != 0;
        f.warning = (rc & 0x800u) != 0;
        f.error = rc & 0x7fu;
    }
    return f;
}

std::string hex_byte(unsigned value) {
    // The mask below limits the output to two digits, so "0x", the digits and the terminator need
    // 5 of these 8 bytes.
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", value & 0xffu);
    return buf;
}

// Expects the twelve-bit code with the layer removed and success already ruled out by rc_text(). A
// format-one text names the item the TPM objected to: 0x98e gives error 0x0e with n = 9 and no
// parameter flag, so the authorization failure is followed by "(associated with session number
// 1)".
std::string tpm_text(TSS2_RC rc) {
    const TpmFields f = tpm_fields(rc);
    if (f.format_one) {
        std::string text(lookup(fmt1_errors, f.error));
        // An unknown error is reported without its suffix. 0x1c6, for instance, has error 0x06,
        // which has no entry, so the parameter number 1 it carries is not printed.
        if (text == not_recognized) {
            return text;
        }
        // Must be tested before n >= 8, since parameter numbers can reach that range too: 0x9c4
        // has n = 9 with the parameter flag set and means parameter 9, not session 1.
        if (f.parameter) {
            text += " (associated with parameter number " + std::to_string(f.n) + ")";
        } else if (f.n >= 8) {
            // The top bit of n marks a session, so 8 is taken off to get its number: n = 9 is
            // session 1.
            text += " (associated with session number " + std::to_string(f.n - 8) + ")";
        } else {
            // What is left is n from 0 to 7: 0x18b has n = 1 and names handle 1.
            text += " (associated with handle number " + std::to_string(f.n) + ")";
        }
        return text;
    }
    // Comes before the warning test because a vendor code may have bit 11 set as well. Its number
    // is printed raw, as the tables hold no vendor meanings: 0xd05 becomes "vendor specific error:
    // 0x05".
    if (f.vendor) {
        return "vendor specific error: " + hex_byte(f.error);
    }
    // Errors and warnings reuse the same numbers, so the table must follow the flag: 0x921 is the
    // lockout warning, while 0x121 is the audit exclusivity error.
    if (f.warning) {
        return std::string(lookup(fmt0_warnings, f.error));
    }
    return std::string(lookup(fmt0_errors, f.error));
}

}  // namespace

// The TPM's own codes arrive on layer 0, or on the resource manager's
// pass-through layer when it answers on the TPM's behalf. Every other layer
// is one of the software stack's own.
bool is_tpm_layer(TSS2_RC rc) noexcept {
    // The layer is left in its place, not shifted down, because the TSS2 layer constants are
    // defined already shifted.
    const TSS2_RC layer = rc & TSS2_RC_LAYER_MASK;
    return layer == TSS2_TPM_RC_LAYER || layer == TSS2_RESMGR_TPM_RC_LAYER;
}

std::string rc_text(TSS2_RC rc) {
    // Runs before any text is built. A memory code from a layer outside this process passes
    // through and is described from the base-code table as a failed allocation.
    fatal_if_out_of_memory(rc);
    if (is_tpm_layer(rc)) {
        // Tests all twelve bits, not the error number alone: 0x100 has error number 0 too, but is
        // the TPM's "not initialized" error. Without this test a plain 0 would be looked up as
        // that same error.
        if ((rc & 0xfffu) == 0) {
            return "success";
        }
        return tpm_text(rc & 0xfffu);
    }
    // Sixteen bits here, against twelve for the TPM's codes, and no format bits to take apart: the
    // value is itself the key into the table.
    const TSS2_RC base = rc & 0xffffu;
    if (base == 0) {
        return "success";
    }
    return std::string(lookup(tss_base_codes, base));
}

// Both the layer and the base code must match. The TPM's own complaints about memory, such as
// warning 0x902 for object contexts, arrive on layer 0 and so are not counted: they tell of the
// TPM's resources, not of this process's heap.
bool is_out_of_memory(TSS2_RC rc) noexcept {
    const TSS2_RC layer = rc & TSS2_RC_LAYER_MASK;
    // The layers that run inside this process. A resource manager's memory
    // code (tpm2-abrmd) is about another process and stays a cause.
    const bool in_process = layer == TSS2_FEATURE_RC_LAYER || layer == TSS2_ESAPI_RC_LAYER ||
                            layer == TSS2_SYS_RC_LAYER || layer == TSS2_MU_RC_LAYER || layer == TSS2_TCTI_RC_LAYER;
    return in_process && (rc & 0xffffu) == TSS2_BASE_RC_MEMORY;
}

void fatal_if_out_of_memory(TSS2_RC rc) noexcept {
    if (is_out_of_memory(rc)) {
        fatal("out of memory");
    }
}

// Shows the fields without looking up their meaning, so a code absent from the tables still gets a
// full rendering. For 0x0000098e the result is "(TSS2 response code 0x0000098e: layer 0, format
// one, error 0x0e, session 1)".
std::string rc_structure(TSS2_RC rc) {
    fatal_if_out_of_memory(rc);
    // The longest head has 43 characters, with eight hex digits and a three-digit layer, so it
    // fits with its terminator.
    char head[64];
    std::snprintf(head, sizeof head, "(TSS2 response code 0x%08x: layer %u, ", rc,
                  (rc & TSS2_RC_LAYER_MASK) >> TSS2_RC_LAYER_SHIFT);
    std::string text = head;
    if (!is_tpm_layer(rc)) {
        // Base codes are printed in decimal, unlike the TPM's error numbers, which go through
        // hex_byte(): 0x0007000b ends in "layer 7, base code 11)".
        text += "base code " + std::to_string(rc & 0xffffu);
    } else {
        // The layer need not be masked off here, since no bit above the twelfth is read.
        const TpmFields f = tpm_fields(rc);
        if (f.format_one) {
            text += "format one, error " + hex_byte(f.error);
            // The order of these tests has to match tpm_text(), or the two renderings would name
            // different items for one code.
            if (f.parameter) {
                text += ", parameter " + std::to_string(f.n);
            } else if (f.n >= 8) {
                text += ", session " + std::to_string(f.n - 8);
            } else {
                text += ", handle " + std::to_string(f.n);
            }
        } else {
            text += "format zero, ";
            // Vendor wins over warning, as in tpm_text(). Success has no case of its own here: a
            // code of 0 comes out as "format zero, error 0x00".
            text += f.vendor ? "vendor" : f.warning ? "warning" : "error";
            text += " " + hex_byte(f.error);
        }
    }
    text += ")";
    return text;
}

}  // namespace tavek
