// SPDX-License-Identifier: Apache-2.0
#include "baseline.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

namespace bench {
namespace {

// Runs seal, unseal, sign, quote and certificate reads straight against a TPM through ESYS,
// opening and closing the device within each call, so blobs are what links one call to the next.
// The create operations go through create_blob, which makes an object under a primary key and
// serializes it. The operations that take a blob go through load_blob, which derives the primary
// again and loads the object under it, and they must call release once the TPM is no longer
// needed. Commands that need authorization run in a short HMAC session that is flushed right after
// use. Results are copied into malloc memory owned by the caller.
constexpr ESYS_TR none = ESYS_TR_NONE;

void need(TSS2_RC rc, const char* what) {
    if (rc != TSS2_RC_SUCCESS) {
        std::fprintf(stderr, "baseline: %s failed with 0x%08x\n", what, rc);
        std::abort();
    }
}

// A zero length still allocates one byte, because malloc(0) may return null and would then look
// like exhausted memory. The returned len stays 0.
Output allocate(std::size_t len) {
    auto* ptr = static_cast<std::uint8_t*>(std::malloc(len == 0 ? 1 : len));
    if (ptr == nullptr) {
        std::abort();
    }
    return {ptr, len};
}

struct Tpm {
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    ESYS_CONTEXT* esys = nullptr;
};

Tpm open_tpm() {
    Tpm tpm;
    struct stat status = {};
    // Prefers the kernel's resource-managed node. The test is only that the node exists: if it
    // does but cannot be opened, the call aborts and does not fall back to /dev/tpm0.
    const char* config = ::stat("/dev/tpmrm0", &status) == 0 ? "device:/dev/tpmrm0" : "device:/dev/tpm0";
    need(Tss2_TctiLdr_Initialize(config, &tpm.tcti), "Tss2_TctiLdr_Initialize");
    need(Esys_Initialize(&tpm.esys, tpm.tcti, nullptr), "Esys_Initialize");
    return tpm;
}

void close_tpm(Tpm& tpm) {
    // The ESYS context sends its commands through the TCTI it was given and does not own it, so it
    // is finalized first and the TCTI separately afterwards.
    Esys_Finalize(&tpm.esys);
    Tss2_TctiLdr_Finalize(&tpm.tcti);
}

// Starts an HMAC session that also encrypts parameters with AES-128-CFB. A loaded decryption key
// as salt_key makes ESYS salt the session to it; none leaves the session unsalted. The caller must
// flush the returned handle.
ESYS_TR start_session(ESYS_CONTEXT* esys, ESYS_TR salt_key) {
    const TPMT_SYM_DEF symmetric{.algorithm = TPM2_ALG_AES, .keyBits = {.aes = 128}, .mode = {.aes = TPM2_ALG_CFB}};
    ESYS_TR session = none;
    need(Esys_StartAuthSession(esys, salt_key, none, none, none, none, nullptr, TPM2_SE_HMAC, &symmetric,
                               TPM2_ALG_SHA256, &session),
         "Esys_StartAuthSession");
    // DECRYPT covers the first parameter sent to the TPM, ENCRYPT the first one it returns. The
    // mask names the same two bits, so the session's other attributes keep their values.
    need(Esys_TRSess_SetAttributes(esys, session, TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT,
                                   TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT),
         "Esys_TRSess_SetAttributes");
    return session;
}

// Derives a storage key from the owner hierarchy's seed. The same template and seed give the same
// key each time, which is why a blob made in one call loads in a later one without a persistent
// key. Changing any field of the template gives a different key, and existing blobs would no
// longer load.
ESYS_TR create_primary(ESYS_CONTEXT* esys) {
    TPM2B_PUBLIC in_public{};
    TPMT_PUBLIC& area = in_public.publicArea;
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    // RESTRICTED together with DECRYPT makes this a storage key, the kind that can be a parent.
    // Such a key needs a symmetric algorithm to protect its children, hence the AES setting below.
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                            TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    area.parameters.eccDetail.symmetric = {
        .algorithm = TPM2_ALG_AES, .keyBits = {.aes = 128}, .mode = {.aes = TPM2_ALG_CFB}};
    area.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
    area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    const TPM2B_SENSITIVE_CREATE in_sensitive{};
    const TPM2B_DATA outside_info{};
    const TPML_PCR_SELECTION creation_pcr{};

    // Unsalted, since no key is loaded yet that a salt could be encrypted to.
    ESYS_TR session = start_session(esys, none);
    ESYS_TR primary = none;
    TPM2B_PUBLIC* out_public = nullptr;
    TPM2B_CREATION_DATA* creation_data = nullptr;
    TPM2B_DIGEST* creation_hash = nullptr;
    TPMT_TK_CREATION* creation_ticket = nullptr;
    need(Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, session, none, none, &in_sensitive, &in_public, &outside_info,
                            &creation_pcr, &primary, &out_public, &creation_data, &creation_hash, &creation_ticket),
         "Esys_CreatePrimary");
    std::free(out_public);
    std::free(creation_data);
    std::free(creation_hash);
    std::free(creation_ticket);
    need(Esys_FlushContext(esys, session), "Esys_FlushContext");
    return primary;
}

TPMT_PUBLIC ecdsa_template(bool restricted) {
    TPMT_PUBLIC area{};
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                            TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT;
    // A restricted signing key signs only digests that the TPM itself produced, such as those of a
    // quote. Without the bit the key also accepts a digest computed on the host, as
    // baseline_signer_sign does.
    if (restricted) {
        area.objectAttributes |= TPMA_OBJECT_RESTRICTED;
    }
    area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
    area.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
    area.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    return area;
}

TPMT_PUBLIC sealed_template() {
    TPMT_PUBLIC area{};
    area.type = TPM2_ALG_KEYEDHASH;
    area.nameAlg = TPM2_ALG_SHA256;
    // SENSITIVEDATAORIGIN is absent because the sealed bytes come from the caller, not from the
    // TPM's generator. Neither a sign nor a decrypt attribute is set, which marks the object as
    // plain sealed data.
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH;
    area.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
    return area;
}

// TPM2_Create under a fresh primary; the blob is the 32-bit little-endian
// private size, the private bytes, then the marshalled public area.
Output create_blob(const TPMT_PUBLIC& tmpl, std::span<const std::uint8_t> data, bool salted) {
    Tpm tpm = open_tpm();
    ESYS_TR primary = create_primary(tpm.esys);
    TPM2B_SENSITIVE_CREATE in_sensitive{};
    // For the ECDSA templates data is empty and the size stays 0, as the TPM requires when it
    // generates the key itself.
    in_sensitive.sensitive.data.size = static_cast<UINT16>(data.size());
    std::copy(data.begin(), data.end(), in_sensitive.sensitive.data.buffer);
    const TPM2B_PUBLIC in_public{.size = 0, .publicArea = tmpl};
    const TPM2B_DATA outside_info{};
    const TPML_PCR_SELECTION creation_pcr{};

    ESYS_TR session = start_session(tpm.esys, salted ? primary : none);
    TPM2B_PRIVATE* out_private = nullptr;
    TPM2B_PUBLIC* out_public = nullptr;
    TPM2B_CREATION_DATA* creation_data = nullptr;
    TPM2B_DIGEST* creation_hash = nullptr;
    TPMT_TK_CREATION* creation_ticket = nullptr;
    need(Esys_Create(tpm.esys, primary, session, none, none, &in_sensitive, &in_public, &outside_info, &creation_pcr,
                     &out_private, &out_public, &creation_data, &creation_hash, &creation_ticket),
         "Esys_Create");
    need(Esys_FlushContext(tpm.esys, session), "Esys_FlushContext");

    std::uint8_t marshalled[sizeof(TPMT_PUBLIC)];
    std::size_t public_len = 0;
    // Marshals the bare TPMT_PUBLIC, without the size prefix a TPM2B would have. The public area
    // is the last part of the blob, so its length follows from the blob's own.
    need(Tss2_MU_TPMT_PUBLIC_Marshal(&out_public->publicArea, marshalled, sizeof marshalled, &public_len),
         "Tss2_MU_TPMT_PUBLIC_Marshal");
    Esys_FlushContext(tpm.esys, primary);

    const std::uint32_t private_len = out_private->size;
    Output out = allocate(4 + private_len + public_len);
    // With a private part of 126 bytes the prefix is 7E 00 00 00, the private bytes fill offsets 4
    // to 129 and the public area starts at 130.
    for (int i = 0; i < 4; ++i) {
        out.ptr[i] = static_cast<std::uint8_t>(private_len >> (8 * i));
    }
    std::memcpy(out.ptr + 4, out_private->buffer, private_len);
    std::memcpy(out.ptr + 4 + private_len, marshalled, public_len);
    std::free(out_private);
    std::free(out_public);
    std::free(creation_data);
    std::free(creation_hash);
    std::free(creation_ticket);
    close_tpm(tpm);
    return out;
}

// Opens the TPM, derives the primary and loads the blob's object under it.
struct Loaded {
    Tpm tpm;
    ESYS_TR primary;
    ESYS_TR object;
};

// Reverses the layout written by create_blob; the two must change together. The handles in the
// result stay loaded until release is called.
Loaded load_blob(std::span<const std::uint8_t> blob) {
    TPM2B_PRIVATE in_private{};
    // The top byte is widened to unsigned before its shift, because a value of 0x80 or more
    // shifted by 24 would reach the sign bit of an int.
    const std::uint32_t private_len =
        blob[0] | blob[1] << 8 | blob[2] << 16 | static_cast<std::uint32_t>(blob[3]) << 24;
    in_private.size = static_cast<UINT16>(private_len);
    std::memcpy(in_private.buffer, blob.data() + 4, private_len);
    TPM2B_PUBLIC in_public{};
    std::size_t offset = 0;
    need(Tss2_MU_TPMT_PUBLIC_Unmarshal(blob.data() + 4 + private_len, blob.size() - 4 - private_len, &offset,
                                       &in_public.publicArea),
         "Tss2_MU_TPMT_PUBLIC_Unmarshal");

    Loaded loaded{open_tpm(), none, none};
    loaded.primary = create_primary(loaded.tpm.esys);
    ESYS_TR session = start_session(loaded.tpm.esys, none);
    need(Esys_Load(loaded.tpm.esys, loaded.primary, session, none, none, &in_private, &in_public, &loaded.object),
         "Esys_Load");
    need(Esys_FlushContext(loaded.tpm.esys, session), "Esys_FlushContext");
    return loaded;
}

// Flushes both transient objects before closing. On /dev/tpm0 no resource manager does this, and
// leftover objects would go on taking up the TPM's few slots.
void release(Loaded& loaded) {
    Esys_FlushContext(loaded.tpm.esys, loaded.object);
    Esys_FlushContext(loaded.tpm.esys, loaded.primary);
    close_tpm(loaded.tpm);
}

// 0x04 || X || Y from the TPM's public area of the loaded key.
void read_point(ESYS_CONTEXT* esys, ESYS_TR key, std::uint8_t (&point)[65]) {
    TPM2B_PUBLIC* out_public = nullptr;
    TPM2B_NAME* name = nullptr;
    TPM2B_NAME* qualified_name = nullptr;
    // Reading a public area needs no authorization, so no session is passed.
    need(Esys_ReadPublic(esys, key, none, none, none, &out_public, &name, &qualified_name), "Esys_ReadPublic");
    const TPMS_ECC_POINT& ecc = out_public->publicArea.unique.ecc;
    point[0] = 0x04;
    std::memcpy(point + 1, ecc.x.buffer, 32);
    std::memcpy(point + 33, ecc.y.buffer, 32);
    std::free(out_public);
    std::free(name);
    std::free(qualified_name);
}

// Writes r and s as two 32-byte big-endian halves, so out must have room for 64 bytes and neither
// value may be longer than 32. Values are right-aligned over zeros: an r of 31 bytes lands at
// offsets 1 to 31 and out[0] stays 0.
void write_rs(const TPMT_SIGNATURE& signature, std::uint8_t* out) {
    const TPM2B_ECC_PARAMETER& r = signature.signature.ecdsa.signatureR;
    const TPM2B_ECC_PARAMETER& s = signature.signature.ecdsa.signatureS;
    std::memset(out, 0, 64);
    std::memcpy(out + 32 - r.size, r.buffer, r.size);
    std::memcpy(out + 64 - s.size, s.buffer, s.size);
}

// Must agree with the scheme set in ecdsa_template, as the TPM rejects a different scheme for a
// key that already has one.
const TPMT_SIG_SCHEME ecdsa_sha256{.scheme = TPM2_ALG_ECDSA, .details = {.ecdsa = {.hashAlg = TPM2_ALG_SHA256}}};

}  // namespace

// Salted, because here the secret itself travels as the encrypted first parameter.
Output baseline_seal(std::span<const std::uint8_t> secret) { return create_blob(sealed_template(), secret, true); }

Output baseline_signer_create() { return create_blob(ecdsa_template(false), {}, false); }

Output baseline_ak_create() { return create_blob(ecdsa_template(true), {}, false); }

Output baseline_unseal(std::span<const std::uint8_t> blob) {
    Loaded loaded = load_blob(blob);
    // Salted with the primary that load_blob left loaded, so the secret comes back encrypted under
    // keys derived from that salt.
    ESYS_TR session = start_session(loaded.tpm.esys, loaded.primary);
    TPM2B_SENSITIVE_DATA* data = nullptr;
    need(Esys_Unseal(loaded.tpm.esys, loaded.object, session, none, none, &data), "Esys_Unseal");
    need(Esys_FlushContext(loaded.tpm.esys, session), "Esys_FlushContext");
    release(loaded);
    // The unsealed data is a heap buffer from ESYS, so it outlives the closed context and is
    // copied after release.
    Output out = allocate(data->size);
    std::memcpy(out.ptr, data->buffer, data->size);
    std::free(data);
    return out;
}

Output baseline_signer_public(std::span<const std::uint8_t> blob) {
    Loaded loaded = load_blob(blob);
    Output out = allocate(65);
    std::uint8_t point[65];
    read_point(loaded.tpm.esys, loaded.object, point);
    release(loaded);
    std::memcpy(out.ptr, point, sizeof point);
    return out;
}

Output baseline_signer_sign(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> message) {
    Loaded loaded = load_blob(blob);
    TPM2B_DIGEST digest{.size = 32, .buffer = {}};
    // An empty span may have a null data pointer, so the hash gets the address of a real byte with
    // length 0 and reads nothing from it.
    static const std::uint8_t empty = 0;
    EVP_Digest(message.empty() ? &empty : message.data(), message.size(), digest.buffer, nullptr, EVP_sha256(),
               nullptr);
    // A ticket in the null hierarchy tells the TPM that it did not compute this digest itself.
    // That is accepted for the unrestricted key of baseline_signer_create.
    const TPMT_TK_HASHCHECK validation{.tag = TPM2_ST_HASHCHECK, .hierarchy = TPM2_RH_NULL, .digest = {}};
    ESYS_TR session = start_session(loaded.tpm.esys, none);
    TPMT_SIGNATURE* signature = nullptr;
    need(
        Esys_Sign(loaded.tpm.esys, loaded.object, session, none, none, &digest, &ecdsa_sha256, &validation, &signature),
        "Esys_Sign");
    need(Esys_FlushContext(loaded.tpm.esys, session), "Esys_FlushContext");
    release(loaded);
    Output out = allocate(64);
    write_rs(*signature, out.ptr);
    std::free(signature);
    return out;
}

Output baseline_quote(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> nonce) {
    Loaded loaded = load_blob(blob);
    std::uint8_t point[65];
    // Has to come before release, after which the object handle is no longer valid.
    read_point(loaded.tpm.esys, loaded.object, point);
    TPM2B_DATA qualifying{};
    qualifying.size = static_cast<UINT16>(nonce.size());
    std::copy(nonce.begin(), nonce.end(), qualifying.buffer);
    TPML_PCR_SELECTION pcrs{};
    pcrs.count = 1;
    // Three select bytes cover PCRs 0 to 23, one bit each with the lowest first, so 0xFF in the
    // first byte picks PCRs 0 to 7 of the SHA-256 bank.
    pcrs.pcrSelections[0] = {.hash = TPM2_ALG_SHA256, .sizeofSelect = 3, .pcrSelect = {0xFF, 0, 0, 0}};

    ESYS_TR session = start_session(loaded.tpm.esys, none);
    TPM2B_ATTEST* quoted = nullptr;
    TPMT_SIGNATURE* signature = nullptr;
    need(Esys_Quote(loaded.tpm.esys, loaded.object, session, none, none, &qualifying, &ecdsa_sha256, &pcrs, &quoted,
                    &signature),
         "Esys_Quote");
    need(Esys_FlushContext(loaded.tpm.esys, session), "Esys_FlushContext");
    release(loaded);

    // Four fields, each a 32-bit little-endian length and its bytes.
    const std::size_t lengths[] = {quoted->size, 64, 1, 65};
    // The 16 bytes are the four length prefixes. An attestation of 145 bytes gives 291 in total:
    // it starts at offset 4, the signature at 153, the PCR byte at 221 and the point at 226.
    Output out = allocate(16 + quoted->size + 64 + 1 + 65);
    std::uint8_t* at = out.ptr;
    for (std::size_t field = 0; field < 4; ++field) {
        for (int i = 0; i < 4; ++i) {
            *at++ = static_cast<std::uint8_t>(lengths[field] >> (8 * i));
        }
        // The case order must match the order of lengths, which drives both the prefix and the
        // advance of the write position.
        switch (field) {
            case 0: std::memcpy(at, quoted->attestationData, quoted->size); break;
            case 1: write_rs(*signature, at); break;
            // The same PCR mask byte as in the selection above; the two must be changed together.
            case 2: *at = 0xFF; break;
            case 3: std::memcpy(at, point, sizeof point); break;
        }
        at += lengths[field];
    }
    std::free(quoted);
    std::free(signature);
    return out;
}

Output baseline_ek_certificate() {
    Tpm tpm = open_tpm();
    ESYS_TR index = none;
    // Makes an ESYS handle for an index that already exists in the TPM; the calls below take that
    // handle, not the raw number.
    need(Esys_TR_FromTPMPublic(tpm.esys, 0x01C0000A, none, none, none, &index), "Esys_TR_FromTPMPublic");
    TPM2B_NV_PUBLIC* nv_public = nullptr;
    TPM2B_NAME* name = nullptr;
    need(Esys_NV_ReadPublic(tpm.esys, index, none, none, none, &nv_public, &name), "Esys_NV_ReadPublic");
    const std::uint16_t size = nv_public->nvPublic.dataSize;
    std::free(nv_public);
    std::free(name);

    // The TPM's NV buffer bounds each read; 1024 where it says nothing usable.
    int limit = 1024;
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* properties = nullptr;
    // This query may fail without aborting, unlike the calls wrapped in need. The property is
    // compared as well, because a TPM answers with the first property at or after the one asked
    // for.
    if (Esys_GetCapability(tpm.esys, none, none, none, TPM2_CAP_TPM_PROPERTIES, TPM2_PT_NV_BUFFER_MAX, 1, &more,
                           &properties) == TSS2_RC_SUCCESS &&
        properties->data.tpmProperties.count == 1 &&
        properties->data.tpmProperties.tpmProperty[0].property == TPM2_PT_NV_BUFFER_MAX &&
        properties->data.tpmProperties.tpmProperty[0].value != 0) {
        limit = static_cast<int>(std::min<std::uint32_t>(properties->data.tpmProperties.tpmProperty[0].value, 1024));
    }
    std::free(properties);

    Output out = allocate(size);
    for (std::uint16_t offset = 0; offset < size;) {
        // With a size of 1500 and a limit of 1024 the loop reads 1024 bytes, then 476. A size of 0
        // skips the loop and gives an empty result.
        const auto chunk = static_cast<std::uint16_t>(std::min(size - offset, limit));
        ESYS_TR session = start_session(tpm.esys, none);
        TPM2B_MAX_NV_BUFFER* data = nullptr;
        need(Esys_NV_Read(tpm.esys, ESYS_TR_RH_OWNER, index, session, none, none, chunk, offset, &data),
             "Esys_NV_Read");
        need(Esys_FlushContext(tpm.esys, session), "Esys_FlushContext");
        std::memcpy(out.ptr + offset, data->buffer, data->size);
        std::free(data);
        offset = static_cast<std::uint16_t>(offset + chunk);
    }
    // Drops only the ESYS-side handle; the index and its contents stay in the TPM.
    Esys_TR_Close(tpm.esys, &index);
    close_tpm(tpm);
    return out;
}

// Returns 1 or does not return: a TPM that cannot be opened aborts the process inside open_tpm.
int baseline_available() {
    Tpm tpm = open_tpm();
    close_tpm(tpm);
    return 1;
}

}  // namespace bench
