// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <string>

#include "backend/attestation/attestation.hpp"
#include "backend/causes.hpp"
#include "backend/esys_ptr.hpp"
#include "backend/labels.hpp"
#include "backend/rc_text.hpp"
#include "backend/session.hpp"
#include "backend/tpm_connection.hpp"

namespace tavek {
namespace {

Status check_nv_index_handle(TPM2_HANDLE index) {
    if ((index >> 24) != TPM2_HT_NV_INDEX) {
        return fail(std::string("(library condition: ").append(cause::bad_value).append(")"));
    }
    return {};
}

Result<ESYS_TR> nv_index_object(TpmConnection& tpm, TPM2_HANDLE index) {
    ESYS_TR object = ESYS_TR_NONE;
    TSS2_RC rc = Esys_TR_FromTPMPublic(tpm.esys(), index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &object);
    if (rc != TSS2_RC_SUCCESS) {
        return fail(rc_text(rc));
    }
    // An ESYS object for an existing entity: it holds no TPM slot and is
    // closed, never flushed.
    tpm.record(object, Release::Close);
    return object;
}

bool any_of_bits(TPMA_NV attributes, TPMA_NV bits) { return (attributes & bits) != 0; }

Status check_nv_public(const TPM2B_NV_PUBLIC& nv_public, const TPM2B_NAME& name) {
    const TPMS_NV_PUBLIC& area = nv_public.nvPublic;
    if (nv_public.size > 80 || area.authPolicy.size > 64 || name.size >= 69) {
        return fail(cause::bad_size);
    }
    if ((area.nvIndex >> 24) != TPM2_HT_NV_INDEX) {
        return fail(cause::bad_value);
    }
    switch (area.nameAlg) {
        case TPM2_ALG_SHA1:
        case TPM2_ALG_SHA256:
        case TPM2_ALG_SHA384:
        case TPM2_ALG_SHA512:
        case TPM2_ALG_SM3_256:
        case TPM2_ALG_SHA3_256:
        case TPM2_ALG_SHA3_384:
        case TPM2_ALG_SHA3_512: break;
        default: return fail(cause::bad_value);
    }
    const TPMA_NV a = area.attributes;
    if (!any_of_bits(a, TPMA_NV_PPREAD | TPMA_NV_OWNERREAD | TPMA_NV_AUTHREAD | TPMA_NV_POLICYREAD) ||
        !any_of_bits(a, TPMA_NV_PPWRITE | TPMA_NV_OWNERWRITE | TPMA_NV_AUTHWRITE | TPMA_NV_POLICYWRITE)) {
        return fail(cause::bad_value);
    }
    const auto type = (a & TPMA_NV_TPM2_NT_MASK) >> TPMA_NV_TPM2_NT_SHIFT;
    switch (type) {
        case TPM2_NT_ORDINARY:
        case TPM2_NT_COUNTER:
        case TPM2_NT_BITS:
        case TPM2_NT_EXTEND:
        case TPM2_NT_PIN_PASS: break;
        case TPM2_NT_PIN_FAIL:
            if (!any_of_bits(a, TPMA_NV_NO_DA)) {
                return fail(cause::bad_value);
            }
            break;
        default: return fail(cause::bad_value);
    }
    return {};
}

// Only dataSize is kept; the rest of the public area and the name go.
Result<std::uint16_t> nv_data_size(TpmConnection& tpm, ESYS_TR index) {
    EsysPtr<TPM2B_NV_PUBLIC> nv_public;
    EsysPtr<TPM2B_NAME> name;
    TSS2_RC rc =
        Esys_NV_ReadPublic(tpm.esys(), index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, out(nv_public), out(name));
    if (rc != TSS2_RC_SUCCESS) {
        return fail(rc_text(rc));
    }
    if (!nv_public || !name) {
        return fail(cause::bad_reference);
    }
    if (Status ok = check_nv_public(*nv_public, *name); !ok) {
        return fail(std::move(ok.error()));
    }
    return nv_public->nvPublic.dataSize;
}

// One query for TPM_PT_NV_BUFFER_MAX, without a session.
Result<std::uint16_t> nv_chunk_limit(TpmConnection& tpm) {
    TPMI_YES_NO more_data = TPM2_NO;
    EsysPtr<TPMS_CAPABILITY_DATA> data;
    TSS2_RC rc = Esys_GetCapability(tpm.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                                    TPM2_PT_NV_BUFFER_MAX, 1, &more_data, out(data));
    return nv_chunk_limit_of(rc, data.get());
}

// One TPM2_NV_Read under the owner's (empty) authorization.
Status read_chunk(TpmConnection& tpm, ESYS_TR index, std::uint16_t size, std::uint16_t offset,
                  HeapBuffer& certificate) {
    Result<EsysPtr<TPM2B_MAX_NV_BUFFER>> chunk =
        in_command_session(tpm, [&](ESYS_TR session) -> Result<EsysPtr<TPM2B_MAX_NV_BUFFER>> {
            EsysPtr<TPM2B_MAX_NV_BUFFER> data;
            TSS2_RC rc = Esys_NV_Read(tpm.esys(), ESYS_TR_RH_OWNER, index, session, ESYS_TR_NONE, ESYS_TR_NONE, size,
                                      offset, out(data));
            if (rc != TSS2_RC_SUCCESS) {
                return fail(rc_text(rc));
            }
            if (!data) {
                return fail(cause::bad_reference);
            }
            if (data->size > sizeof(data->buffer)) {
                return fail(cause::bad_size);
            }
            return data;
        });
    if (!chunk) {
        return fail(std::move(chunk.error()));
    }
    certificate.append({(*chunk)->buffer, (*chunk)->size});
    return {};
}

}  // namespace

// A TPM refuses an NV read larger than its TPM_PT_NV_BUFFER_MAX, and some
// take less than 1024 bytes (768 and 512 are seen in the field). Where the
// TPM refuses the query or its answer holds nothing usable (an old TPM
// answers with the next property, TPM_PT_PERMANENT; some report 0) the
// chunk stays 1024, which every TPM that does not say otherwise takes. A
// failure of the stack itself is not the TPM's answer: after a malformed
// response ESAPI refuses every later command, so it is reported here,
// before an NV read would fail for a reason it cannot name.
Result<std::uint16_t> nv_chunk_limit_of(TSS2_RC rc, const TPMS_CAPABILITY_DATA* answer) {
    if (rc != TSS2_RC_SUCCESS) {
        fatal_if_out_of_memory(rc);
        if (is_tpm_layer(rc)) {
            return nv_read_chunk;
        }
        return fail(rc_text(rc));
    }
    if (answer == nullptr) {
        return fail(cause::bad_reference);
    }
    if (answer->capability != TPM2_CAP_TPM_PROPERTIES) {
        return nv_read_chunk;
    }
    const TPML_TAGGED_TPM_PROPERTY& properties = answer->data.tpmProperties;
    if (properties.count < 1 || properties.tpmProperty[0].property != TPM2_PT_NV_BUFFER_MAX ||
        properties.tpmProperty[0].value == 0) {
        return nv_read_chunk;
    }
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(properties.tpmProperty[0].value, nv_read_chunk));
}

Result<HeapBuffer> ek_certificate() {
    TAVEK_TRY(tpm, TpmConnection::open());
    TAVEK_TRY(checked, labelled(label::invalid_nv_index, check_nv_index_handle(ek_certificate_nv_index)));
    TAVEK_TRY(index, labelled(label::ek_nv_index, nv_index_object(*tpm, ek_certificate_nv_index)));
    TAVEK_TRY(data_size, labelled(label::ek_nv_read_public, nv_data_size(*tpm, *index)));
    if (*data_size == 0) {
        return fail("EK certificate NV area is empty");
    }
    TAVEK_TRY(chunk_limit, labelled(label::nv_buffer, nv_chunk_limit(*tpm)));
    HeapBuffer certificate(*data_size);
    for (std::uint16_t offset = 0; offset < *data_size;) {
        const std::uint16_t chunk =
            std::min<std::uint16_t>(static_cast<std::uint16_t>(*data_size - offset), *chunk_limit);
        if (Status read = read_chunk(*tpm, *index, chunk, offset, certificate); !read) {
            return fail(std::string(label::nv_read_at) + std::to_string(offset) + ": " + read.error());
        }
        offset = static_cast<std::uint16_t>(offset + chunk);
    }
    tpm->call_succeeded();
    return certificate;
}

}  // namespace tavek
