// SPDX-License-Identifier: Apache-2.0
// A host that polls for a TPM on a machine without one: it loads the
// plug-in as a host does and calls tavek_tpm_available again and again.
// Each call fails to open the device; run under valgrind (or with the leak
// sanitizer) this shows whether a failed open leaves memory behind.
//
// usage: tavek_repeated_probe <path to libtavek_tpm_plugin.so> [calls]
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PLUGIN [calls]\n", argv[0]);
        return 2;
    }
    const long calls = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100;
    // Never closed: the leak report then still names the plug-in's frames.
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    using Available = std::int32_t (*)();
    auto available = reinterpret_cast<Available>(dlsym(plugin, "tavek_tpm_available"));
    if (available == nullptr) {
        std::fprintf(stderr, "dlsym: %s\n", dlerror());
        return 1;
    }
    for (long i = 0; i < calls; ++i) {
        if (available() != 0) {
            std::fprintf(stderr, "call %ld: a TPM was found where there is none\n", i);
            return 1;
        }
    }
    return 0;
}
