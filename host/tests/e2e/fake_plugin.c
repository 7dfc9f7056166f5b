// SPDX-License-Identifier: Apache-2.0
/* A shared object with the plug-in's eleven functions that answers an
 * interface version other than 3: the host must refuse it before calling
 * anything else. Built with version 3 it fails every operation without an
 * event, as a silent plug-in does. Built with FAKE_FATAL (and version 3), every operation
 * instead ends the process as the plug-in does when memory runs out: lines
 * of tpm2-tss's log, more than a pipe's atomic write, its diagnostic last on
 * standard error, then abort(). Built with FAKE_SIGNAL, every operation
 * raises the signal numbered by FAKE_PLUGIN_SIGNAL in the environment, as
 * if sent while the TPM works, then says on standard error that it went on
 * and fails. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#ifndef FAKE_ABI_VERSION
#define FAKE_ABI_VERSION 2
#endif

int32_t tavek_tpm_plugin_abi_version(void) { return FAKE_ABI_VERSION; }
int32_t tavek_tpm_available(void) { return 1; }
void tavek_tpm_free(uint8_t* ptr, size_t len) {
    (void)ptr;
    (void)len;
}

#ifdef FAKE_FATAL
static int32_t refuse(void) {
    for (int i = 0; i < 40; ++i) {
        fprintf(stderr, "WARNING:esys:src/tss2-esys/esys_iutil.c:%d:iesys_check_response() line %02d of the log\n",
                1000 + i, i);
    }
    fputs("tavek-tpm-plugin: fatal: out of memory\n", stderr);
    fflush(stderr);
    abort();
}
#elif defined(FAKE_SIGNAL)
#include <signal.h>
static int32_t refuse(void) {
    const char* number = getenv("FAKE_PLUGIN_SIGNAL");
    const int signal = number != NULL ? atoi(number) : SIGTERM;
    raise(signal);
    fprintf(stderr, "fake plug-in: the call went on after signal %d\n", signal);
    return -1;
}
#else
static int32_t refuse(void) { return -1; }
#endif

int32_t tavek_tpm_seal(const uint8_t* d, size_t n, uint8_t** p, size_t* l) {
    (void)d;
    (void)n;
    (void)p;
    (void)l;
    return refuse();
}
int32_t tavek_tpm_unseal(const uint8_t* b, size_t n, uint8_t** p, size_t* l) {
    (void)b;
    (void)n;
    (void)p;
    (void)l;
    return refuse();
}
int32_t tavek_tpm_signer_create(uint8_t** p, size_t* l) {
    (void)p;
    (void)l;
    return refuse();
}
int32_t tavek_tpm_signer_public(const uint8_t* b, size_t n, uint8_t** p, size_t* l) {
    (void)b;
    (void)n;
    (void)p;
    (void)l;
    return refuse();
}
int32_t tavek_tpm_signer_sign(const uint8_t* b, size_t n, const uint8_t* m, size_t k, uint8_t** p, size_t* l) {
    (void)b;
    (void)n;
    (void)m;
    (void)k;
    (void)p;
    (void)l;
    return refuse();
}
int32_t tavek_tpm_ak_create(uint8_t** p, size_t* l) {
    (void)p;
    (void)l;
    return refuse();
}
int32_t tavek_tpm_quote(const uint8_t* b, size_t n, const uint8_t* m, size_t k, uint8_t** p, size_t* l) {
    (void)b;
    (void)n;
    (void)m;
    (void)k;
    (void)p;
    (void)l;
    return refuse();
}
int32_t tavek_tpm_ek_certificate(uint8_t** p, size_t* l) {
    (void)p;
    (void)l;
    return refuse();
}
