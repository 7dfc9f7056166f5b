// SPDX-License-Identifier: Apache-2.0
/*
 * tavek_tpm_plugin.h - hardware-backed key operations on the machine's TPM 2.0.
 *
 * The plug-in is a shared object that a host loads at run time (dlopen) or
 * links against. It needs no initialisation call; every function may be called
 * first, from any thread, and concurrently.
 *
 * Common rules for the eight data operations:
 *   - They return 0 on success and -1 on any failure. The reason for a failure
 *     is reported only as an error event of the plug-in's logging facility,
 *     which has no sink in a host, so a failure is silent by default.
 *   - Results leave through the two output slots `out_ptr` and `out_len`.
 *     They are written only on success: first the length, then the address.
 *     On failure both slots keep whatever the caller put in them.
 *   - A result is a buffer of exactly `*out_len` bytes from the C heap that the
 *     caller owns and must give back with tavek_tpm_free(ptr, len). An empty
 *     result has length 0 and the placeholder address (uint8_t *)1, which must
 *     never be dereferenced; giving it back does nothing.
 *   - A null `out_ptr` or `out_len`, a null `blob`, or a null input pointer
 *     with a non-zero length fails with -1 at once, silently, without touching
 *     the TPM. A null input pointer with length 0 is the empty input.
 *   - Input ranges are only read, and only during the call.
 *   - Blobs are opaque byte strings that the plug-in hands out and takes back.
 *     They hold TPM-wrapped key material and are usable only on the TPM (and
 *     under the owner hierarchy seed) that made them.
 *
 * Two builds of the same code are installed side by side, with the same
 * functions and the same interface version:
 *   - libtavek_tpm_plugin.so, the plug-in: silent, it writes nothing
 *     anywhere and reads no configuration. tpm2-tss, which it calls, writes
 *     its own WARNING and ERROR lines on standard error (a device that
 *     cannot be opened, a command the TPM refused) unless the environment
 *     variable TSS2_LOG says otherwise; TSS2_LOG=all+none silences them.
 *     The plug-in leaves TSS2_LOG as the process has it;
 *   - libtavek_tpm_plugin_diag.so, its diagnostic twin: when loaded, it writes
 *     every event of the logging facility to standard error, one line each,
 *     as "<LEVEL> <target>: <message>", for instance
 *     "ERROR tavek_tpm_plugin: tavek_tpm_unseal: sealed blob too short".
 * A host loads the twin when a person should see why a call failed (a
 * command-line tool, a diagnosis session, a service whose standard error goes
 * to its log), and the plug-in when nothing may appear on standard error.
 *
 * The TPM is reached through /dev/tpmrm0, else /dev/tpm0. Its owner hierarchy
 * must have the empty authorization value. Nothing is left on the TPM after a
 * call returns.
 */
#ifndef TAVEK_TPM_PLUGIN_H
#define TAVEK_TPM_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version implemented by this plug-in: always 3. */
#define TAVEK_TPM_PLUGIN_ABI_VERSION 3
int32_t tavek_tpm_plugin_abi_version(void);

/* Returns 1 if a TPM connection could be opened (and was closed again),
 * 0 otherwise. Sends no TPM command of its own. */
int32_t tavek_tpm_available(void);

/* Releases a result buffer handed out by a data operation. `ptr` and `len`
 * must be exactly the pair received. Does nothing if ptr is NULL or len is 0.
 * The whole block is overwritten with zeros before it is released (a result
 * may be an unsealed secret); the allocator's own size of the block bounds
 * the overwrite, whatever `len` says. */
void tavek_tpm_free(uint8_t* ptr, size_t len);

/* Seals `data` (at most 256 bytes; many TPMs accept only 128) to this TPM.
 * Result: a sealed blob. */
int32_t tavek_tpm_seal(const uint8_t* data, size_t data_len, uint8_t** out_ptr, size_t* out_len);

/* Unseals a sealed blob made by tavek_tpm_seal on this TPM.
 * Result: the secret (0 to 256 bytes). */
int32_t tavek_tpm_unseal(const uint8_t* blob, size_t blob_len, uint8_t** out_ptr, size_t* out_len);

/* Creates an ECDSA NIST P-256 signing key inside the TPM.
 * Result: a signer blob. */
int32_t tavek_tpm_signer_create(uint8_t** out_ptr, size_t* out_len);

/* Loads a signer blob and returns its public key as a 65-byte SEC1
 * uncompressed point (0x04 || X || Y). */
int32_t tavek_tpm_signer_public(const uint8_t* blob, size_t blob_len, uint8_t** out_ptr, size_t* out_len);

/* Signs SHA-256(msg) with the key of a signer blob. `msg` may be of any
 * length. Result: the 64-byte ECDSA signature r || s (32 bytes each,
 * big-endian). */
int32_t tavek_tpm_signer_sign(const uint8_t* blob, size_t blob_len, const uint8_t* msg, size_t msg_len,
                              uint8_t** out_ptr, size_t* out_len);

/* Creates a restricted ECDSA NIST P-256 attestation key inside the TPM.
 * Result: an attestation-key blob. */
int32_t tavek_tpm_ak_create(uint8_t** out_ptr, size_t* out_len);

/* Quotes PCRs 0 to 7 of the SHA-256 bank over `nonce` (at most 64 bytes)
 * with the key of an attestation-key blob. Result: four fields, each a
 * 32-bit little-endian length followed by its bytes: the marshalled
 * TPMS_ATTEST, the 64-byte signature r || s over it, the one-byte PCR mask
 * 0xFF, and the key's 65-byte SEC1 public point. */
int32_t tavek_tpm_quote(const uint8_t* blob, size_t blob_len, const uint8_t* nonce, size_t nonce_len, uint8_t** out_ptr,
                        size_t* out_len);

/* Reads the endorsement key certificate stored by the TPM's manufacturer in
 * NV index 0x01C0000A, exactly as stored (normally DER X.509). */
int32_t tavek_tpm_ek_certificate(uint8_t** out_ptr, size_t* out_len);

#ifdef __cplusplus
}
#endif

#endif /* TAVEK_TPM_PLUGIN_H */
