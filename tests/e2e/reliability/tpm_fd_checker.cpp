// SPDX-License-Identifier: Apache-2.0
// Exits 1 if this process holds a descriptor open on a TPM device node
// (/dev/tpmrm0 or /dev/tpm0), 0 if not: run as the child of a fork and exec,
// it tells whether the parent let the TPM leak into it.
#include <filesystem>

int main() {
    std::error_code error;
    std::filesystem::path nodes[2];
    int count = 0;
    for (const char* node : {"/dev/tpmrm0", "/dev/tpm0"}) {
        std::filesystem::path target = std::filesystem::canonical(node, error);
        if (!error) {
            nodes[count++] = target;
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (error) {
            continue;
        }
        for (int i = 0; i < count; ++i) {
            if (target == nodes[i]) {
                return 1;
            }
        }
    }
    return 0;
}
