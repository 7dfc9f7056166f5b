// SPDX-License-Identifier: Apache-2.0
// The harness takes commands apart with the plug-in's own table of TPM 2.0
// commands (names, handles before the authorization area, a handle in the
// answer), so that both read the same areas of the same bytes.
#pragma once

#include "backend/transport/command_handles.hpp"

namespace tavek::swtpm {

using tavek::command_name;
using tavek::CommandInfo;
using tavek::find_command;
using tavek::find_command_by_name;

}  // namespace tavek::swtpm
