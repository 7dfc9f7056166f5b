// SPDX-License-Identifier: Apache-2.0
#pragma once
// Which of the kernel's TPM device nodes a connection opens. Whatever else
// names or looks at "the TPM" (the command-line host's probe, selftest and
// hints) asks here, so that it speaks of the node the plug-in opens.
#include <cerrno>
#include <sys/stat.h>

namespace tavek {

inline constexpr const char* tpmrm_node = "/dev/tpmrm0";
inline constexpr const char* tpm_node = "/dev/tpm0";

// "/dev/tpmrm0" if a file-status query of it (following links) succeeds,
// else "/dev/tpm0". Any success counts, whatever the file's type or mode:
// if the resource manager's node is there but unusable, the open fails and
// says why. `tpmrm_errno`, when given, receives why the query of
// /dev/tpmrm0 failed (0 when it succeeded).
inline const char* choose_device_node(int* tpmrm_errno = nullptr) noexcept {
    struct stat status = {};
    const bool there = ::stat(tpmrm_node, &status) == 0;
    if (tpmrm_errno != nullptr) {
        *tpmrm_errno = there ? 0 : errno;
    }
    return there ? tpmrm_node : tpm_node;
}

}  // namespace tavek
