// SPDX-License-Identifier: Apache-2.0
#pragma once
// The command-session recipe: every authorized command gets a fresh HMAC
// session with AES-128-CFB parameter encryption both ways, used as shandle1
// of that one command and flushed right after it.
#include <tss2/tss2_esys.h>
#include <utility>

#include "backend/result.hpp"
#include "backend/tpm_connection.hpp"

namespace tavek {

// Starts a session (salted with `salt_key` when it is not ESYS_TR_NONE) and
// sets the decrypt and encrypt attributes. The session is recorded on the
// connection as soon as it exists. Returns the bare cause on failure.
Result<ESYS_TR> start_command_session(TpmConnection& tpm, ESYS_TR salt_key = ESYS_TR_NONE);

// Runs one authorized command in a session of its own: `command(session)`
// returns Result<T>. The session is flushed right after the command,
// whatever it returned; a failed flush is the cause and the command's
// output is dropped (its destructors wipe what needs wiping).
template <class Command>
auto in_command_session(TpmConnection& tpm, ESYS_TR salt_key, Command&& command) -> decltype(command(ESYS_TR_NONE)) {
    Result<ESYS_TR> session = start_command_session(tpm, salt_key);
    if (!session) {
        return fail(std::move(session.error()));
    }
    auto outcome = command(*session);
    Status flushed = tpm.flush(*session);
    if (!flushed) {
        return fail(std::move(flushed.error()));
    }
    return outcome;
}

template <class Command>
auto in_command_session(TpmConnection& tpm, Command&& command) -> decltype(command(ESYS_TR_NONE)) {
    return in_command_session(tpm, ESYS_TR_NONE, std::forward<Command>(command));
}

}  // namespace tavek
