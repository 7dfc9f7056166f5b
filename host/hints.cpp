// SPDX-License-Identifier: Apache-2.0
#include "hints.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace tavek::host {
namespace {

// Turns a failed call into at most one hint by looking for known phrases in its reason. hint_for()
// asks a table of rules in order, and the first to return text ends the search. The device rule
// comes first and, once the call looks like a connection failure, examines the device nodes
// through device_hint(), which can also be called alone. Matching is by case-sensitive substring,
// so if the wording of a reason changes, its hint silently disappears.
bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The plug-in could not talk to the TPM at all: the connection failed, or
// the probe said no.
bool connection_failed(const FailedCall& call) {
    // The function name alone is enough for the probe, even when the reason is empty.
    return call.function == "tavek_tpm_available" || has(call.reason, "TPM context: ");
}

// The result of getpwuid() lies in storage that a later call may overwrite, so the name is
// returned as a string of its own. A uid with no entry, say 1234, is shown as "1234".
std::string owner_name(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid)) {
        return pw->pw_name;
    }
    return std::to_string(uid);
}

std::string group_name(gid_t gid) {
    if (const group* gr = ::getgrgid(gid)) {
        return gr->gr_name;
    }
    return std::to_string(gid);
}

// When the connection failed but the node opens, device_hint() has nothing to say and the later
// rules get their turn.
std::optional<std::string> device(const FailedCall& call) {
    if (!connection_failed(call)) {
        return std::nullopt;
    }
    return device_hint();
}

std::optional<std::string> tpm_state(const FailedCall& call) {
    if (has(call.reason, "because of a TPM failure")) {
        return "the TPM is in failure mode and refuses every command; a reboot (or a firmware "
               "update) may recover it, 'tpm2_gettestresult' shows why";
    }
    if (has(call.reason, "TPM is performing self-tests") || has(call.reason, "some function needs testing")) {
        return "the TPM is still running its self-test; try again in a few seconds "
               "('tpm2_selftest --fulltest' runs it to the end)";
    }
    return std::nullopt;
}

std::optional<std::string> lockout(const FailedCall& call) {
    if (!has(call.reason, "DA lockout mode")) {
        return std::nullopt;
    }
    return "the TPM is in dictionary-attack lockout after too many failed authorizations; it "
           "forgets one failure every recovery time (TPM2_PT_LOCKOUT_INTERVAL seconds in "
           "'tpm2_getcap properties-variable') and works again once the count is below the "
           "maximum, or an administrator resets it with 'tpm2_dictionarylockout --clear-lockout'";
}

std::optional<std::string> owner_password(const FailedCall& call) {
    // Both parts are needed: an authorization error from another command says nothing about the
    // owner hierarchy.
    if (!has(call.reason, "TPM2_CreatePrimary: ") ||
        !(has(call.reason, "authorization failure") || has(call.reason, "authorization HMAC check failed"))) {
        return std::nullopt;
    }
    return "the TPM's owner hierarchy has a password, and the plug-in needs it empty; "
           "'tpm2_getcap properties-variable' shows ownerAuthSet: 1 when one is set";
}

std::optional<std::string> foreign_blob(const FailedCall& call) {
    // Any reason with this text matches, whatever error code follows. The rules for TPM state and
    // lockout must therefore stay ahead of this one, or a load refused for those causes would be
    // blamed on the blob.
    if (!has(call.reason, "TPM2_Load (")) {
        return std::nullopt;
    }
    return "the blob was made on another TPM, or on this one before it was cleared; "
           "only the TPM that made a blob can use it";
}

std::optional<std::string> sealing_size(const FailedCall& call) {
    if (call.function != "tavek_tpm_seal" || !has(call.reason, "TPM2_Create (seal): ")) {
        return std::nullopt;
    }
    // Any one of the three errors is enough, since a refused size can be reported in different
    // ways.
    if (!has(call.reason, "wrong size") && !has(call.reason, "inconsistent attributes") &&
        !has(call.reason, "value is out of range")) {
        return std::nullopt;
    }
    return "the TPM refused the secret's size: many TPMs seal at most 128 bytes, and an "
           "empty secret is refused";
}

std::optional<std::string> ek_certificate(const FailedCall& call) {
    // The index is not there: TPM_RC_HANDLE on reading its public area.
    if (call.function != "tavek_tpm_ek_certificate" ||
        !(has(call.reason, "not provisioned") || has(call.reason, "handle is not correct for the use"))) {
        return std::nullopt;
    }
    return "this TPM has no ECC P-256 EK certificate at NV index 0x01C0000A; many TPMs carry "
           "only an RSA one, at 0x01C00002 ('tpm2_getcap handles-nv-index' lists them)";
}

// One entry per cause, tried in order; the first that speaks wins.
using Rule = std::optional<std::string> (*)(const FailedCall&);
// The count must match the entries: with one too few, the last element would be a null pointer
// that hint_for() calls.
constexpr std::array<Rule, 7> rules = {device,       tpm_state,    lockout,       owner_password,
                                       foreign_blob, sealing_size, ek_certificate};

}  // namespace

std::optional<std::string> hint_for(const FailedCall& call) {
    for (const Rule rule : rules) {
        if (auto text = rule(call)) {
            return text;
        }
    }
    return std::nullopt;
}

std::optional<std::string> device_hint() {
    // The plug-in uses /dev/tpmrm0 whenever it exists, else /dev/tpm0.
    const char* node = "/dev/tpmrm0";
    struct stat st = {};
    // Any stat() error moves on to the second node, not just a missing file. `st` is then filled
    // again, so that describe_node() shows the node finally chosen.
    if (::stat(node, &st) != 0) {
        node = "/dev/tpm0";
        if (::stat(node, &st) != 0) {
            return std::string(
                "no TPM device: neither /dev/tpmrm0 nor /dev/tpm0 exists (no TPM, "
                "TPM off in the firmware setup, or its driver not loaded)");
        }
    }
    // Opening for reading and writing tests what using the TPM needs, and lets the kernel judge
    // groups and other access rules instead of working them out from the mode.
    const int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Other errors, such as EBUSY when another process holds /dev/tpm0, are not about permissions,
    // and the advice below would mislead.
    if (errno != EACCES && errno != EPERM) {
        return std::nullopt;
    }
    return "permission denied on " + describe_node(node, st) +
           "; the usual way in is the tss group: 'sudo usermod -aG tss $USER', then log in again";
}

std::string describe_node(const char* node, const struct stat& st) {
    char mode[8];
    // The mask drops the file type bits: a character device with st_mode 020660 is shown as
    // "0660". Four digits and the terminator fit in the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(node) + " (owner " + owner_name(st.st_uid) + ", group " + group_name(st.st_gid) + ", mode " +
           mode + ")";
}

}  // namespace tavek::host
