// SPDX-License-Identifier: Apache-2.0
#include "backend/storage_primary.hpp"

#include "backend/causes.hpp"
#include "backend/esys_ptr.hpp"
#include "backend/labels.hpp"
#include "backend/rc_text.hpp"
#include "backend/session.hpp"
#include "backend/tpm_checks.hpp"

namespace tavek {

// Each field feeds the derivation of the key. Changing one yields a different primary, and blobs
// created under the old one would no longer load.
TPMT_PUBLIC storage_primary_template() {
    TPMT_PUBLIC area{};
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    // RESTRICTED together with DECRYPT is what makes this a storage key, one that can be the
    // parent of other objects.
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                            TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
    // A storage key must name a symmetric cipher: the TPM protects the private parts of its
    // children with it, here AES-128 in CFB mode.
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    // authPolicy and both unique coordinates stay empty (size 0).
    return area;
}

namespace {

// `rc` is what Esys_CreatePrimary returned.
Result<ESYS_TR> create_primary_in(TpmConnection& tpm, ESYS_TR session, TSS2_RC& rc) {
    const TPM2B_SENSITIVE_CREATE in_sensitive{};
    const TPM2B_PUBLIC in_public{.size = 0, .publicArea = storage_primary_template()};
    const TPM2B_DATA outside_info{};
    const TPML_PCR_SELECTION creation_pcr{};

    ESYS_TR primary = ESYS_TR_NONE;
    EsysPtr<TPM2B_PUBLIC> out_public;
    EsysPtr<TPM2B_CREATION_DATA> creation_data;
    EsysPtr<TPM2B_DIGEST> creation_hash;
    EsysPtr<TPMT_TK_CREATION> creation_ticket;
    rc = Esys_CreatePrimary(tpm.esys(), ESYS_TR_RH_OWNER, session, ESYS_TR_NONE, ESYS_TR_NONE, &in_sensitive,
                            &in_public, &outside_info, &creation_pcr, &primary, out(out_public), out(creation_data),
                            out(creation_hash), out(creation_ticket));
    if (rc != TSS2_RC_SUCCESS) {
        return fail(rc_text(rc));
    }
    tpm.record(primary, Release::Flush);
    if (!out_public) {
        return fail(cause::bad_reference);
    }
    if (Status ok = check_public_area(out_public->publicArea); !ok) {
        return fail(std::move(ok.error()));
    }
    if (Status ok = check_creation_outputs(creation_data.get(), creation_hash.get(), creation_ticket.get()); !ok) {
        return fail(std::move(ok.error()));
    }
    return primary;
}

}  // namespace

Result<StoragePrimary> create_storage_primary(TpmConnection& tpm) {
    TSS2_RC rc = TSS2_RC_SUCCESS;
    auto create = [&] {
        return labelled(label::create_primary,
                        in_command_session(tpm, [&](ESYS_TR session) { return create_primary_in(tpm, session, rc); }));
    };
    Result<ESYS_TR> primary = create();
    // Copies of the primary that calls of ours left on /dev/tpm0 (killed,
    // or before this kept track) can fill every object slot. Anything made
    // from its template in the owner hierarchy is derived again at will, so
    // when there is no room those go, and the primary is tried once more.
    if (!primary && rc == TPM2_RC_OBJECT_MEMORY && tpm.flush_lookalike_primaries(storage_primary_template())) {
        primary = create();
    }
    if (!primary) {
        return fail(std::move(primary.error()));
    }
    // Now that its name is known, what earlier calls of ours left loaded
    // on /dev/tpm0 can be recognised and flushed.
    tpm.flush_own_leftovers(*primary);
    return StoragePrimary{*primary};
}

}  // namespace tavek
