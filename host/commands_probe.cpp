/*
 * Reports which plug-in is loaded and turns its TPM check into an exit status. It also holds the
 * shared ending for failed plug-in calls, which names the function and its likely causes.
 */
#include <cstdio>

#include "commands.hpp"
#include "failure.hpp"

namespace tavek::host {

// Callers dereference their result right after this call, so it must never return.
[[noreturn]] void plugin_call_failed(const std::string& function, const std::string& likely_causes) {
    fail(function + " failed (" + likely_causes +
         "); a build with -DTAVEK_STDERR_EVENTS=ON prints the plug-in's reason");
}

namespace {

int probe(Invocation& call) {
    const Plugin& plugin = call.plugin();
    std::printf("plug-in: %s\n", plugin.path().c_str());
    std::printf("interface version: %d\n", plugin.interface_version());
    if (!plugin.available()) {
        std::printf("TPM: not available\n");
        // Flushed so the lines above come out before the failure message.
        std::fflush(stdout);
        fail("no usable TPM at /dev/tpmrm0 or /dev/tpm0");
    }
    std::printf("TPM: available\n");
    return exit_ok;
}

}  // namespace

std::vector<Command> probe_commands() {
    return {
        {"probe", "", 0, 0, "Load the plug-in, show its path and interface version, and check for a TPM.",
         "Exits 0 when the plug-in can open the TPM, 1 when it cannot.", {}, probe},
    };
}

}  // namespace tavek::host
