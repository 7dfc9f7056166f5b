// SPDX-License-Identifier: Apache-2.0
#pragma once
// What to tell a user after a failed plug-in call: one hint line for the
// causes met in the field, chosen from the plug-in's reason (its error
// event) and, for the device node, from the node itself.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "backend/device_node.hpp"

namespace tavek::host {

// What the hint table looks at.
struct FailedCall {
    std::string_view function;  // "tavek_tpm_unseal"
    std::string_view reason;    // the event line, "" when the plug-in gave none
};

// The text of the hint (without the "hint: " prefix), or nullopt.
std::optional<std::string> hint_for(const FailedCall& call);

// "/dev/tpmrm0 (owner root, group tss, mode 0660)"
std::string describe_node(const char* node, const struct stat& st);

// What a look at the device nodes found: the node the plug-in would use
// (choose_device_node), the error of stat() on it (0: it is there) and why
// it would not open for reading and writing (0: nothing says it would
// not). open_error is only meaningful when stat_error is 0.
struct NodeState {
    const char* node = tpmrm_node;
    int stat_error = 0;
    int open_error = 0;
    struct stat st = {};
};

// Looks at the nodes as the plug-in would open them, without opening one:
// stat() and access(), and what the plug-in's `reason` says its own open
// met ("TPM context: cannot open /dev/tpm0: Device or resource busy").
NodeState look_at_nodes(std::string_view reason);

// The hint for what the look found, or nullopt when the node opens (or
// fails for a reason no hint helps with).
std::optional<std::string> node_hint(const NodeState& state);

// The device part on its own, from the nodes alone: nullopt when a TPM
// node is there and nothing says it would not open.
std::optional<std::string> device_hint();

}  // namespace tavek::host
