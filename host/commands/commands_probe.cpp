// SPDX-License-Identifier: Apache-2.0
#include <cstdio>

#include "backend/device_node.hpp"
#include "commands.hpp"
#include "diagnosis/hints.hpp"
#include "failure.hpp"

namespace tavek::host {

// Turns a failed plug-in call into a Failure that names the function and carries extra lines. A
// reported reason is added with its hint, if there is one; likely_causes is used only when there
// is no reason and the plug-in is not the diagnostic one. A diagnostic plug-in without a reason
// adds no lines.
[[noreturn]] void plugin_call_failed(const std::string& function, const std::string& likely_causes) {
    const std::string reason = last_plugin_reason();
    std::vector<std::string> more;
    if (reason.empty() && !loaded_plugin_is_diagnostic()) {
        // A plug-in named with --plugin that says nothing: the silent one.
        more.push_back("hint: likely " + likely_causes +
                       "; the diagnostic plug-in libtavek_tpm_plugin_diag.so prints the reason");
    } else if (!reason.empty()) {
        more.push_back(reason);
        if (const auto hint = hint_for({function, reason})) {
            more.push_back("hint: " + *hint);
        }
    }
    throw Failure(exit_failed, function + " failed", std::move(more));
}

namespace {

// An unavailable TPM leaves through the Failure at the end of the branch, not through a return
// value, so exit_ok is reached only after available() returned true.
int probe(Invocation& call) {
    const Plugin& plugin = call.plugin();
    std::printf("plug-in: %s\n", plugin.path().c_str());
    std::printf("interface version: %d\n", plugin.interface_version());
    if (!plugin.available()) {
        std::printf("TPM: not available\n");
        // Flushed before the throw, so the lines printed so far come out ahead of whatever is
        // reported for the Failure.
        std::fflush(stdout);
        std::vector<std::string> more;
        const std::string reason = last_plugin_reason();
        if (!reason.empty()) {
            more.push_back(reason);
        }
        // Unlike plugin_call_failed, this asks for a hint even when the reason is empty, so
        // hint_for has to cope with an empty text here.
        if (const auto hint = hint_for({"tavek_tpm_available", reason})) {
            more.push_back("hint: " + *hint);
        }
        throw Failure(exit_failed, std::string("no usable TPM at ") + tpmrm_node + " or " + tpm_node, std::move(more));
    }
    std::printf("TPM: available\n");
    // The probe opens the node and sends no command, so a TPM in failure
    // mode passes it too.
    std::printf(
        "checked: the plug-in opened %s and sent the TPM no command; 'tavek-tpm selftest' checks that "
        "the TPM works\n",
        look_at_nodes({}).node);
    return exit_ok;
}

}  // namespace

std::vector<Command> probe_commands() {
    return {
        {"probe",
         "",
         0,
         0,
         "Load the plug-in, show its path and interface version, and check for a TPM.",
         "Exits 0 when the plug-in can open the TPM, 1 when it cannot. It opens the\n"
         "device node and sends the TPM no command, so a TPM in failure mode passes;\n"
         "'tavek-tpm selftest' checks that the TPM works.",
         {},
         probe},
    };
}

}  // namespace tavek::host
