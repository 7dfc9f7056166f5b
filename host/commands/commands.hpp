// SPDX-License-Identifier: Apache-2.0
#pragma once
// The subcommands, by family. main() lists them in this order.
#include <string>
#include <vector>

#include "cli.hpp"

namespace tavek::host {

std::vector<Command> probe_commands();        // probe
std::vector<Command> selftest_commands();     // selftest
std::vector<Command> sealing_commands();      // seal, unseal
std::vector<Command> signing_commands();      // signer-create, signer-public, sign, verify
std::vector<Command> attestation_commands();  // ak-create, ak-public, quote, verify-quote, ek-cert
std::vector<Command> blob_commands();         // blob-export, blob-import

// The failure for a plug-in call that returned -1: "FUNCTION failed",
// then the plug-in's reason (its error event, which the diagnostic plug-in
// writes) and at most one hint. When the plug-in said nothing (the silent
// one, named with --plugin), the hint names `likely_causes` instead.
[[noreturn]] void plugin_call_failed(const std::string& function, const std::string& likely_causes);

// True when `path` is standard output, where no status line may go.
inline bool is_stdout(const std::string& path) { return path == "-"; }

}  // namespace tavek::host
