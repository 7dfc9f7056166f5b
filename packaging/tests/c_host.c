// SPDX-License-Identifier: Apache-2.0
/* The smallest real host: built against the installed header (found through
 * pkg-config), it opens the installed plug-in named on the command line,
 * checks the interface version, and seals and unseals a secret.
 *
 *   c_host PLUGIN
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <tavek_tpm_plugin.h>

typedef int32_t (*version_fn)(void);
typedef int32_t (*one_input_fn)(const uint8_t*, size_t, uint8_t**, size_t*);
typedef void (*free_fn)(uint8_t*, size_t);

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: c_host PLUGIN\n");
        return 2;
    }
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) {
        fprintf(stderr, "c_host: %s\n", dlerror());
        return 1;
    }
    /* Function pointers from dlsym: POSIX guarantees the conversion. */
    version_fn version;
    one_input_fn seal, unseal;
    free_fn release;
    *(void**)&version = dlsym(plugin, "tavek_tpm_plugin_abi_version");
    *(void**)&seal = dlsym(plugin, "tavek_tpm_seal");
    *(void**)&unseal = dlsym(plugin, "tavek_tpm_unseal");
    *(void**)&release = dlsym(plugin, "tavek_tpm_free");
    if (!version || !seal || !unseal || !release) {
        fprintf(stderr, "c_host: the plug-in lacks a function\n");
        return 1;
    }
    if (version() != TAVEK_TPM_PLUGIN_ABI_VERSION) {
        fprintf(stderr, "c_host: interface version %d, header says %d\n", version(), TAVEK_TPM_PLUGIN_ABI_VERSION);
        return 1;
    }

    static const uint8_t secret[] = "installed plug-in, installed header";
    uint8_t *blob = NULL, *back = NULL;
    size_t blob_len = 0, back_len = 0;
    if (seal(secret, sizeof secret, &blob, &blob_len) != 0) {
        fprintf(stderr, "c_host: tavek_tpm_seal failed\n");
        return 1;
    }
    int32_t status = unseal(blob, blob_len, &back, &back_len);
    release(blob, blob_len);
    if (status != 0) {
        fprintf(stderr, "c_host: tavek_tpm_unseal failed\n");
        return 1;
    }
    int same = back_len == sizeof secret && memcmp(back, secret, back_len) == 0;
    release(back, back_len);
    if (!same) {
        fprintf(stderr, "c_host: unsealed bytes differ from the secret\n");
        return 1;
    }
    printf("c_host: sealed and unsealed %zu bytes\n", sizeof secret);
    dlclose(plugin);
    return 0;
}
