// SPDX-License-Identifier: Apache-2.0
#include "hints.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/causes.hpp"
#include "backend/device_node.hpp"
#include "backend/labels.hpp"
#include "backend/rc_descriptions.hpp"

namespace tavek::host {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The plug-in could not talk to the TPM at all: the connection failed, or
// the probe said no.
bool connection_failed(const FailedCall& call) {
    return call.function == "tavek_tpm_available" || has(call.reason, label::connection);
}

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

std::optional<std::string> device(const FailedCall& call) {
    if (!connection_failed(call)) {
        return std::nullopt;
    }
    return node_hint(look_at_nodes(call.reason));
}

std::optional<std::string> tpm_state(const FailedCall& call) {
    if (has(call.reason, rc_description::failure)) {
        return "the TPM is in failure mode and refuses every command; a reboot (or a firmware "
               "update) may recover it, 'tpm2_gettestresult' shows why";
    }
    if (has(call.reason, rc_description::testing) || has(call.reason, rc_description::needs_test)) {
        return "the TPM is still running its self-test; try again in a few seconds "
               "('tpm2_selftest --fulltest' runs it to the end)";
    }
    return std::nullopt;
}

std::optional<std::string> lockout(const FailedCall& call) {
    if (!has(call.reason, rc_description::lockout)) {
        return std::nullopt;
    }
    return "the TPM is in dictionary-attack lockout after too many failed authorizations; it "
           "forgets one failure every recovery time (TPM2_PT_LOCKOUT_INTERVAL seconds in "
           "'tpm2_getcap properties-variable') and works again once the count is below the "
           "maximum, or an administrator resets it with 'tpm2_dictionarylockout --clear-lockout'";
}

std::optional<std::string> owner_password(const FailedCall& call) {
    if (!has(call.reason, label::create_primary) ||
        !(has(call.reason, rc_description::bad_auth) || has(call.reason, rc_description::auth_fail))) {
        return std::nullopt;
    }
    return "the TPM's owner hierarchy has a password, and the plug-in needs it empty; "
           "'tpm2_getcap properties-variable' shows ownerAuthSet: 1 when one is set";
}

// Only the TPM's own verdict on the blob says it is foreign: the wrapped
// private part fails its integrity check (or does not decrypt) under this
// TPM's storage key. Load failing for any other cause (object memory, NV,
// the connection, lockout) says nothing about where the blob came from.
std::optional<std::string> foreign_blob(const FailedCall& call) {
    if (!has(call.reason, label::load_any)) {
        return std::nullopt;
    }
    if (!has(call.reason, rc_description::integrity) && !has(call.reason, rc_description::binding) &&
        !has(call.reason, rc_description::sensitive)) {
        return std::nullopt;
    }
    return "the blob was made on another TPM, or on this one before it was cleared, or its two parts "
           "come from two different objects (a PUB and a PRIV of blob-import that do not belong "
           "together); only the TPM that made a blob can use it, with the parts it made together";
}

// The object itself refused its authorization: the plug-in authorizes with
// the empty value, so the object was made with a password (an imported
// tpm2_create -p object). TPM_RC_AUTH_FAIL also counts the failure toward
// dictionary-attack lockout; TPM_RC_BAD_AUTH is the same for a noDA object.
std::optional<std::string> object_password(const FailedCall& call) {
    const bool counted = has(call.reason, rc_description::auth_fail);
    if (!counted && !has(call.reason, rc_description::bad_auth)) {
        return std::nullopt;
    }
    if (!has(call.reason, label::unseal) && !has(call.reason, label::sign) && !has(call.reason, label::quote)) {
        return std::nullopt;
    }
    std::string text =
        "the object has a password of its own (it was made with one, as by tpm2_create -p), which "
        "tavek-tpm cannot give";
    if (counted) {
        text += "; every try counts toward the TPM's dictionary-attack lockout, so do not retry";
    }
    return text + "; use an object made without a password";
}

std::optional<std::string> sealing_size(const FailedCall& call) {
    if (call.function != "tavek_tpm_seal") {
        return std::nullopt;
    }
    if (has(call.reason, label::seal_sensitive)) {
        return "the plug-in seals at most 256 bytes, and many TPMs at most 128";
    }
    if (!has(call.reason, label::create_seal)) {
        return std::nullopt;
    }
    if (!has(call.reason, rc_description::size) && !has(call.reason, cause::bad_size) &&
        !has(call.reason, rc_description::attributes) && !has(call.reason, rc_description::value)) {
        return std::nullopt;
    }
    return "the TPM refused the secret's size: many TPMs seal at most 128 bytes, and an "
           "empty secret is refused";
}

std::optional<std::string> ek_certificate(const FailedCall& call) {
    // The index is not there: TPM_RC_HANDLE on reading its public area. The
    // label's "(not provisioned?)" comes with every cause, so it is not one.
    if (call.function != "tavek_tpm_ek_certificate" || !has(call.reason, rc_description::handle)) {
        return std::nullopt;
    }
    return "this TPM has no ECC P-256 EK certificate at NV index 0x01C0000A; many TPMs carry "
           "only an RSA one, at 0x01C00002 ('tpm2_getcap handles-nv-index' lists them)";
}

// The TPM holds only a few loaded objects and sessions (often 3 of each).
// Through /dev/tpm0, which has no resource manager, whatever a program
// leaves loaded stays until someone flushes it. (Object handles running
// out, 0x906, needs a reboot instead, and is not this case.)
std::optional<std::string> tpm_memory(const FailedCall& call) {
    if (!has(call.reason, rc_description::object_memory) && !has(call.reason, rc_description::session_memory) &&
        !has(call.reason, rc_description::memory) && !has(call.reason, rc_description::session_handles)) {
        return std::nullopt;
    }
    // Through /dev/tpmrm0 the kernel shows each client only its own
    // handles, so the flush must go to /dev/tpm0, as its owner. Two runs:
    // tpm2-tools 5.4 given -t and -l at once flushes the sessions and then
    // handle 0 in place of each object. Saved sessions (-s) are left: they
    // take no slot that a call needs, and their programs load them again.
    struct stat st = {};
    const std::string owner = ::stat(tpm_node, &st) == 0 ? " (" + owner_name(st.st_uid) + ")" : "";
    return "the TPM is full: it has no room for another object or session; programs that leave them loaded on "
           "/dev/tpm0 fill it, and 'tpm2_flushcontext -T device:/dev/tpm0 -t; tpm2_flushcontext -T device:/dev/tpm0 "
           "-l' "
           "run by the owner of /dev/tpm0" +
           owner + " clears them, other programs' included";
}

// One entry per cause, tried in order; the first that speaks wins.
using Rule = std::optional<std::string> (*)(const FailedCall&);
constexpr std::array<Rule, 9> rules = {device,       tpm_state,      lockout,    owner_password, foreign_blob,
                                       sealing_size, ek_certificate, tpm_memory, object_password};

}  // namespace

std::optional<std::string> hint_for(const FailedCall& call) {
    for (const Rule rule : rules) {
        if (auto text = rule(call)) {
            return text;
        }
    }
    return std::nullopt;
}

namespace {

// What the plug-in's own open of `node` failed with, as its reason names it
// ("TPM context: cannot open /dev/tpm0: Device or resource busy"); 0 if
// the reason names none.
int open_error_named(std::string_view reason, const char* node) {
    const std::string prefix = std::string(label::connection).append(label::cannot_open).append(node) + ": ";
    const std::size_t at = reason.find(prefix);
    if (at == std::string_view::npos) {
        return 0;
    }
    const std::string_view said = reason.substr(at + prefix.size());
    for (const int error : {EBUSY, EACCES, EPERM, EMFILE, ENFILE, ENXIO, ENODEV}) {
        const char* text = ::strerrordesc_np(error);
        if (text != nullptr && said.starts_with(text)) {
            return error;
        }
    }
    return 0;
}

}  // namespace

NodeState look_at_nodes(std::string_view reason) {
    // The node is the one the plug-in's connection chooses. The look never
    // opens it: an open of /dev/tpm0 would take the device from whoever
    // needs it next, and what it found could differ from what the plug-in
    // met a moment before.
    NodeState state;
    int rm_error = 0;
    state.node = choose_device_node(&rm_error);
    if (::stat(state.node, &state.st) != 0) {
        // A node that cannot be looked at is not a missing one: then the
        // resource manager's node is the one to speak of.
        const int error = errno;
        const bool rm_missing = rm_error == ENOENT;
        state.stat_error = rm_missing || rm_error == 0 ? error : rm_error;
        state.node = rm_missing ? tpm_node : tpmrm_node;
        return state;
    }
    state.open_error = open_error_named(reason, state.node);
    if (state.open_error == 0 && ::access(state.node, R_OK | W_OK) != 0) {
        state.open_error = errno;
    }
    return state;
}

std::optional<std::string> node_hint(const NodeState& state) {
    const std::string node = state.node;
    if (state.stat_error == ENOENT || state.stat_error == ENOTDIR) {
        return std::string(
            "no TPM device: neither /dev/tpmrm0 nor /dev/tpm0 exists (no TPM, "
            "TPM off in the firmware setup, or its driver not loaded)");
    }
    if (state.stat_error == EACCES || state.stat_error == EPERM) {
        return "permission denied looking at " + node +
               " (a directory on the way is closed to this user); the node itself may be there";
    }
    if (state.stat_error != 0) {
        return std::nullopt;
    }
    if (state.open_error == EACCES || state.open_error == EPERM) {
        return "permission denied on " + describe_node(state.node, state.st) +
               "; the usual way in is the tss group: 'sudo usermod -aG tss $USER', then log in again";
    }
    if (state.open_error == EBUSY) {
        return "another process holds " + node +
               ", which the kernel lets only one process open at a time, and there is no resource manager "
               "(/dev/tpmrm0); wait for it to finish, or use a kernel with /dev/tpmrm0";
    }
    return std::nullopt;
}

std::optional<std::string> device_hint() { return node_hint(look_at_nodes({})); }

std::string describe_node(const char* node, const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(node) + " (owner " + owner_name(st.st_uid) + ", group " + group_name(st.st_gid) + ", mode " +
           mode + ")";
}

}  // namespace tavek::host
