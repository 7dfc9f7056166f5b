// SPDX-License-Identifier: Apache-2.0
/*
 * A host written in C. It includes the public header (so the header must
 * compile as C), loads the plug-in with dlopen as a real host does and
 * checks the three utilities. With --no-tpm (run where /dev has no TPM
 * node) it also checks that every data operation fails with the slots
 * untouched and that none of this prints anything.
 *
 * usage: tavek_c_host <path to libtavek_tpm_plugin.so> [--no-tpm]
 */
#define _POSIX_C_SOURCE 200809L

#include "tavek_tpm_plugin.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* The header's declarations have the C types hosts are built against. */
#define HAS_TYPE(fn, type) _Generic(&(fn), type: 1, default: 0)
_Static_assert(HAS_TYPE(tavek_tpm_plugin_abi_version, int32_t (*)(void)), "abi_version");
_Static_assert(HAS_TYPE(tavek_tpm_available, int32_t (*)(void)), "available");
_Static_assert(HAS_TYPE(tavek_tpm_free, void (*)(uint8_t*, size_t)), "free");
_Static_assert(HAS_TYPE(tavek_tpm_seal, int32_t (*)(const uint8_t*, size_t, uint8_t**, size_t*)), "seal");
_Static_assert(HAS_TYPE(tavek_tpm_unseal, int32_t (*)(const uint8_t*, size_t, uint8_t**, size_t*)), "unseal");
_Static_assert(HAS_TYPE(tavek_tpm_signer_create, int32_t (*)(uint8_t**, size_t*)), "signer_create");
_Static_assert(HAS_TYPE(tavek_tpm_signer_public, int32_t (*)(const uint8_t*, size_t, uint8_t**, size_t*)),
               "signer_public");
_Static_assert(HAS_TYPE(tavek_tpm_signer_sign,
                        int32_t (*)(const uint8_t*, size_t, const uint8_t*, size_t, uint8_t**, size_t*)),
               "signer_sign");
_Static_assert(HAS_TYPE(tavek_tpm_ak_create, int32_t (*)(uint8_t**, size_t*)), "ak_create");
_Static_assert(HAS_TYPE(tavek_tpm_quote,
                        int32_t (*)(const uint8_t*, size_t, const uint8_t*, size_t, uint8_t**, size_t*)),
               "quote");
_Static_assert(HAS_TYPE(tavek_tpm_ek_certificate, int32_t (*)(uint8_t**, size_t*)), "ek_certificate");
_Static_assert(TAVEK_TPM_PLUGIN_ABI_VERSION == 3, "interface version");

/* Entry points resolved from the loaded object, typed as the header says. */
static __typeof__(&tavek_tpm_plugin_abi_version) p_abi_version;
static __typeof__(&tavek_tpm_available) p_available;
static __typeof__(&tavek_tpm_free) p_free;
static __typeof__(&tavek_tpm_seal) p_seal;
static __typeof__(&tavek_tpm_unseal) p_unseal;
static __typeof__(&tavek_tpm_signer_create) p_signer_create;
static __typeof__(&tavek_tpm_signer_public) p_signer_public;
static __typeof__(&tavek_tpm_signer_sign) p_signer_sign;
static __typeof__(&tavek_tpm_ak_create) p_ak_create;
static __typeof__(&tavek_tpm_quote) p_quote;
static __typeof__(&tavek_tpm_ek_certificate) p_ek_certificate;

static int failures;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

static int resolve(void* so, const char* name, void* slot, size_t slot_size) {
    void* sym = dlsym(so, name);
    if (sym == NULL) {
        fprintf(stderr, "FAILED: %s is not exported: %s\n", name, dlerror());
        return 0;
    }
    memcpy(slot, &sym, slot_size);
    return 1;
}

#define RESOLVE(so, fn, slot) resolve((so), #fn, &(slot), sizeof(slot))

static int load(const char* path) {
    void* so = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (so == NULL) {
        fprintf(stderr, "FAILED: dlopen: %s\n", dlerror());
        return 0;
    }
    return RESOLVE(so, tavek_tpm_plugin_abi_version, p_abi_version) & RESOLVE(so, tavek_tpm_available, p_available) &
           RESOLVE(so, tavek_tpm_free, p_free) & RESOLVE(so, tavek_tpm_seal, p_seal) &
           RESOLVE(so, tavek_tpm_unseal, p_unseal) & RESOLVE(so, tavek_tpm_signer_create, p_signer_create) &
           RESOLVE(so, tavek_tpm_signer_public, p_signer_public) & RESOLVE(so, tavek_tpm_signer_sign, p_signer_sign) &
           RESOLVE(so, tavek_tpm_ak_create, p_ak_create) & RESOLVE(so, tavek_tpm_quote, p_quote) &
           RESOLVE(so, tavek_tpm_ek_certificate, p_ek_certificate);
}

static void check_utilities(void) {
    check(p_abi_version() == 3, "abi version is 3");

    /* Neither call may release anything: p is still ours afterwards, and
     * freeing it here would abort as a double free if the plug-in had. */
    p_free(NULL, 10);
    uint8_t* p = malloc(16);
    if (p == NULL) {
        abort();
    }
    p_free(p, 0);
    memset(p, 0x5a, 16);
    free(p);
    /* The empty result's placeholder pair. */
    p_free((uint8_t*)(uintptr_t)1, 0);

    check(p_abi_version() == 3, "abi version is still 3");
}

/* Well-formed blobs with an empty private part: a keyed-hash public area
 * (46 bytes) and an ECC P-256 one (88 bytes), so the operations get past
 * the blob parser and fail at the TPM connection. */
static const uint8_t sealed_blob[4 + 46] = {
    0,    0,    0,    0,    /* L = 0 */
    0x00, 0x08, 0x00, 0x0b, /* keyed hash, SHA-256 */
    0x00, 0x00, 0x00, 0x52, /* fixedTPM | fixedParent | userWithAuth */
    0x00, 0x00,             /* empty authPolicy */
    0x00, 0x10,             /* null scheme */
    0x00, 0x20,             /* 32-byte unique digest */
    1,    2,    3,    4,    5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
    17,   18,   19,   20,   21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
};
static const uint8_t signer_blob[4 + 88] = {
    0,    0,    0,    0,    /* L = 0 */
    0x00, 0x23, 0x00, 0x0b, /* ECC, SHA-256 */
    0x00, 0x04, 0x00, 0x72, /* ... | sensitiveDataOrigin | userWithAuth | sign */
    0x00, 0x00,             /* empty authPolicy */
    0x00, 0x10,             /* no symmetric */
    0x00, 0x18, 0x00, 0x0b, /* ECDSA with SHA-256 */
    0x00, 0x03,             /* NIST P-256 */
    0x00, 0x10,             /* no KDF */
    0x00, 0x20,             /* x */
    1,    2,    3,    4,    5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,   17,
    18,   19,   20,   21,   22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 0x00, 0x20, /* y */
    1,    2,    3,    4,    5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,   17,
    18,   19,   20,   21,   22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
};
static const uint8_t short_blob[3] = {1, 2, 3};

/* Every failing call of a host without a TPM; returns the number of the
 * first check that failed, 0 if all held. Prints nothing itself. */
static int run_failing_calls(void) {
    static const uint8_t input[] = "host input";
    uint8_t sentinel_byte = 0;
    uint8_t* const sentinel_ptr = &sentinel_byte;
    const size_t sentinel_len = 4242;
    int n = 0;

#define EXPECT_FAILS(call)                                                        \
    do {                                                                          \
        uint8_t* out_ptr = sentinel_ptr;                                          \
        size_t out_len = sentinel_len;                                            \
        ++n;                                                                      \
        if ((call) != -1 || out_ptr != sentinel_ptr || out_len != sentinel_len) { \
            return n;                                                             \
        }                                                                         \
    } while (0)

    ++n;
    if (p_available() != 0) {
        return n;
    }
    EXPECT_FAILS(p_seal(input, sizeof input, &out_ptr, &out_len));
    EXPECT_FAILS(p_unseal(sealed_blob, sizeof sealed_blob, &out_ptr, &out_len));
    EXPECT_FAILS(p_signer_create(&out_ptr, &out_len));
    EXPECT_FAILS(p_signer_public(signer_blob, sizeof signer_blob, &out_ptr, &out_len));
    EXPECT_FAILS(p_signer_sign(signer_blob, sizeof signer_blob, input, sizeof input, &out_ptr, &out_len));
    EXPECT_FAILS(p_ak_create(&out_ptr, &out_len));
    EXPECT_FAILS(p_quote(signer_blob, sizeof signer_blob, input, sizeof input, &out_ptr, &out_len));
    EXPECT_FAILS(p_ek_certificate(&out_ptr, &out_len));
    EXPECT_FAILS(p_unseal(short_blob, sizeof short_blob, &out_ptr, &out_len));
    EXPECT_FAILS(p_signer_public(short_blob, sizeof short_blob, &out_ptr, &out_len));
    EXPECT_FAILS(p_signer_sign(short_blob, sizeof short_blob, NULL, 0, &out_ptr, &out_len));
    EXPECT_FAILS(p_quote(short_blob, sizeof short_blob, NULL, 0, &out_ptr, &out_len));
    EXPECT_FAILS(p_seal(NULL, 1, &out_ptr, &out_len));
    EXPECT_FAILS(p_unseal(NULL, 0, &out_ptr, &out_len));
#undef EXPECT_FAILS
    return 0;
}

/* Runs the failing calls in a child whose standard output and standard
 * error both go into one pipe, and checks that nothing came out. */
static void check_failures_are_silent(void) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        perror("pipe");
        exit(2);
    }
    fflush(NULL);
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        exit(2);
    }
    if (child == 0) {
        close(pipe_fds[0]);
        if (dup2(pipe_fds[1], STDOUT_FILENO) < 0 || dup2(pipe_fds[1], STDERR_FILENO) < 0) {
            _exit(100);
        }
        close(pipe_fds[1]);
        int failed = run_failing_calls();
        fflush(NULL);
        _exit(failed);
    }
    close(pipe_fds[1]);

    char output[4096];
    size_t total = 0;
    for (;;) {
        ssize_t got = read(pipe_fds[0], output + total, sizeof output - 1 - total);
        if (got <= 0 || (total += (size_t)got) == sizeof output - 1) {
            break;
        }
    }
    close(pipe_fds[0]);
    output[total] = '\0';

    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        perror("waitpid");
        exit(2);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "FAILED: failing call number %d did not return -1 with the slots untouched (status %d)\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, status);
        ++failures;
    }
    if (total != 0) {
        fprintf(stderr, "FAILED: failing calls wrote %zu bytes to stdout/stderr:\n%s\n", total, output);
        ++failures;
    }
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--no-tpm") != 0)) {
        fprintf(stderr, "usage: %s PLUGIN.so [--no-tpm]\n", argv[0]);
        return 2;
    }
    if (!load(argv[1])) {
        return 1;
    }
    check_utilities();
    if (argc == 3) {
        check_failures_are_silent();
    }
    return failures == 0 ? 0 : 1;
}
