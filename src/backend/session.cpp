// SPDX-License-Identifier: Apache-2.0
#include "backend/session.hpp"

#include "backend/causes.hpp"
#include "backend/rc_text.hpp"

namespace tavek {

Result<ESYS_TR> start_command_session(TpmConnection& tpm, ESYS_TR salt_key) {
    const TPMT_SYM_DEF symmetric{
        .algorithm = TPM2_ALG_AES,
        .keyBits = {.aes = 128},
        .mode = {.aes = TPM2_ALG_CFB},
    };
    ESYS_TR session = ESYS_TR_NONE;
    TSS2_RC rc = Esys_StartAuthSession(tpm.esys(), salt_key, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                       nullptr, TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session);
    if (rc != TSS2_RC_SUCCESS) {
        return fail(rc_text(rc));
    }
    if (session == ESYS_TR_NONE) {
        return fail(cause::bad_tpm_value);
    }
    // Recorded before the attributes are set: if that step fails, the caller gets only an error
    // and no handle to flush, so the connection must already know the session.
    tpm.record(session, Release::Flush);

    // Decrypt covers the first parameter sent to the TPM, encrypt the first one returned, such as
    // the unsealed secret. Using the same bits as the mask leaves the other attributes unchanged.
    constexpr TPMA_SESSION encrypt_both_ways = TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT;
    rc = Esys_TRSess_SetAttributes(tpm.esys(), session, encrypt_both_ways, encrypt_both_ways);
    if (rc != TSS2_RC_SUCCESS) {
        return fail(rc_text(rc));
    }
    return session;
}

}  // namespace tavek
