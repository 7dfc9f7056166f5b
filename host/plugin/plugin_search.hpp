// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the host finds the plug-in.
#include <string>
#include <vector>

namespace tavek::host {

// The diagnostic twin's file name; loading a file of this name is loading
// the twin.
inline constexpr const char* diagnostic_plugin_file_name = "libtavek_tpm_plugin_diag.so";

// Where to look for the plug-in when --plugin is not given. The host loads
// the diagnostic twin (libtavek_tpm_plugin_diag.so), which prints the
// plug-in's reason for a failure on standard error. The build tree's
// tavek-tpm, run as that very file, looks only in its tree (build_tree.hpp);
// an installed one looks only where it was installed: relative to this
// executable (so a relocated or packaged install finds its own plug-in),
// then at the install location compiled in.
std::vector<std::string> plugin_candidates();

}  // namespace tavek::host
