// SPDX-License-Identifier: Apache-2.0
/* A shared object with the plug-in's eleven functions that answers an
 * interface version other than 3: the host must refuse it before calling
 * anything else. Built with version 3 it fails every operation without an
 * event, as a silent plug-in does. Built with FAKE_FATAL (and version 3), every operation
 * instead ends the process as the plug-in does when memory runs out: its
 * diagnostic on standard error, then abort(). */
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
    fputs("tavek-tpm-plugin: fatal: out of memory\n", stderr);
    fflush(stderr);
    abort();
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
