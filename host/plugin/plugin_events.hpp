// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the plug-in said during its last call: the event lines it wrote on
// standard error, caught by the capture (stderr_capture.hpp).
#include <string>
#include <vector>

namespace tavek::host {

// The events the plug-in wrote on standard error during the last call of
// an operation, one "<LEVEL> <target>: <message>" line each (only the
// diagnostic twin writes any). Other lines written meanwhile (tpm2-tss's
// own log when TSS2_LOG is set) are passed on to standard error.
const std::vector<std::string>& last_plugin_events();
// True for a line in the plug-in's event format.
bool is_plugin_event(const std::string& line);
// The message of an event line: what follows "<LEVEL> <target>: ".
std::string event_message(const std::string& line);
// The first error event of the last call, else its first event, else "".
std::string last_plugin_reason();

// Keeps the events of the call that just ended (Plugin's calls do this).
void keep_plugin_events(std::vector<std::string> events);

}  // namespace tavek::host
