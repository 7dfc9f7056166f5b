// SPDX-License-Identifier: Apache-2.0
#include "backend/child_object.hpp"

#include <cstring>
#include <new>

#include "backend/causes.hpp"
#include "backend/esys_ptr.hpp"
#include "backend/memory/stack_scrub.hpp"
#include "backend/rc_text.hpp"
#include "backend/session.hpp"
#include "backend/tpm_checks.hpp"

namespace tavek {
namespace {

// Holds inSensitive for TPM2_Create; it may carry a secret. It lives on
// the heap, in a block wiped before release, not in a stack frame that
// later calls may or may not overwrite.
struct SensitiveCreate {
    // Must stay declared before `value`: members are initialised in declaration order, and `value`
    // is constructed inside this storage. Its braces zero the structure, so the child gets an
    // empty authorisation value unless code sets one.
    WipingBuffer storage{sizeof(TPM2B_SENSITIVE_CREATE)};
    TPM2B_SENSITIVE_CREATE& value = *new (storage.data()) TPM2B_SENSITIVE_CREATE{};
};

// Holds inPrivate for TPM2_Load.
struct PrivateIn {
    TPM2B_PRIVATE value{};
    // Runs on every way out of load_child_object, including a refused size or a failed load.
    ~PrivateIn() { wipe(&value, sizeof value); }
};

}  // namespace

Result<CreatedChild> create_child_object(TpmConnection& tpm, const StoragePrimary& primary, const TPMT_PUBLIC& tmpl,
                                         WipingBuffer sensitive_data, ESYS_TR salt_key) {
    SensitiveCreate in_sensitive;
    // Guards the copy into the fixed array and also the narrowing of the size to UINT16.
    if (sensitive_data.size() > sizeof(in_sensitive.value.sensitive.data.buffer)) {
        return fail(cause::bad_size);
    }
    in_sensitive.value.sensitive.data.size = static_cast<UINT16>(sensitive_data.size());
    if (!sensitive_data.empty()) {
        std::memcpy(in_sensitive.value.sensitive.data.buffer, sensitive_data.data(), sensitive_data.size());
    }
    // The bytes now live in in_sensitive, so the caller's buffer is emptied before the TPM is
    // involved rather than when the function returns.
    sensitive_data.clear();

    // The size stays 0 because the library works out the length itself when it marshals the public
    // area. The two empty structures below mean no outside data and no PCRs in the creation data.
    const TPM2B_PUBLIC in_public{.size = 0, .publicArea = tmpl};
    const TPM2B_DATA outside_info{};
    const TPML_PCR_SELECTION creation_pcr{};

    return in_command_session(tpm, salt_key, [&](ESYS_TR session) -> Result<CreatedChild> {
        EsysPtr<TPM2B_PRIVATE> out_private;
        EsysPtr<TPM2B_PUBLIC> out_public;
        EsysPtr<TPM2B_CREATION_DATA> creation_data;
        EsysPtr<TPM2B_DIGEST> creation_hash;
        EsysPtr<TPMT_TK_CREATION> creation_ticket;
        TSS2_RC rc = Esys_Create(tpm.esys(), primary.handle, session, ESYS_TR_NONE, ESYS_TR_NONE, &in_sensitive.value,
                                 &in_public, &outside_info, &creation_pcr, out(out_private), out(out_public),
                                 out(creation_data), out(creation_hash), out(creation_ticket));
        // tpm2-tss encrypted the sensitive data in a copy on its stack.
        scrub_stack_below();
        // The result is looked at only after the scrub, so a failed call has its stack remains
        // overwritten too.
        if (rc != TSS2_RC_SUCCESS) {
            return fail(rc_text(rc));
        }
        if (!out_private || !out_public) {
            return fail(cause::bad_reference);
        }
        // load_child_object applies the same limit, so a private part accepted here will also pass
        // the size test when it is loaded again.
        if (out_private->size > max_private_size) {
            return fail(cause::bad_size);
        }
        if (Status ok = check_public_area(out_public->publicArea); !ok) {
            return fail(std::move(ok.error()));
        }
        // These three outputs are checked but not returned; the EsysPtrs wipe and free them when
        // the lambda ends.
        if (Status ok = check_creation_outputs(creation_data.get(), creation_hash.get(), creation_ticket.get()); !ok) {
            return fail(std::move(ok.error()));
        }
        return CreatedChild{WipingBuffer::copy_of({out_private->buffer, out_private->size}), out_public->publicArea};
    });
}

Result<ESYS_TR> load_child_object(TpmConnection& tpm, const StoragePrimary& primary, WipingBuffer private_part,
                                  const TPMT_PUBLIC& public_area) {
    PrivateIn in_private;
    // Tested before the narrowing to UINT16 and the copy, so an oversized private part is refused
    // without a call to the TPM.
    if (private_part.size() > max_private_size) {
        return fail(cause::bad_size);
    }
    in_private.value.size = static_cast<UINT16>(private_part.size());
    if (!private_part.empty()) {
        std::memcpy(in_private.value.buffer, private_part.data(), private_part.size());
    }
    private_part.clear();
    const TPM2B_PUBLIC in_public{.size = 0, .publicArea = public_area};

    return in_command_session(tpm, [&](ESYS_TR session) -> Result<ESYS_TR> {
        ESYS_TR object = ESYS_TR_NONE;
        TSS2_RC rc = Esys_Load(tpm.esys(), primary.handle, session, ESYS_TR_NONE, ESYS_TR_NONE, &in_private.value,
                               &in_public, &object);
        if (rc != TSS2_RC_SUCCESS) {
            return fail(rc_text(rc));
        }
        // Recorded only after a successful load, since before that `object` names nothing to
        // flush. From here the connection knows the handle, whatever the caller does next.
        tpm.record(object, Release::Flush);
        return object;
    });
}

Result<TPMT_PUBLIC> read_object_public(TpmConnection& tpm, ESYS_TR object) {
    // All three outputs are taken so that each has an owner, though only the public area is used.
    // It is returned by value, as a copy made before the EsysPtr wipes and frees the original.
    EsysPtr<TPM2B_PUBLIC> out_public;
    EsysPtr<TPM2B_NAME> name;
    EsysPtr<TPM2B_NAME> qualified_name;
    TSS2_RC rc = Esys_ReadPublic(tpm.esys(), object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, out(out_public),
                                 out(name), out(qualified_name));
    if (rc != TSS2_RC_SUCCESS) {
        return fail(rc_text(rc));
    }
    if (!out_public) {
        return fail(cause::bad_reference);
    }
    // The area is checked before it is copied out, so callers of this function receive only what
    // check_public_area accepted.
    if (Status ok = check_public_area(out_public->publicArea); !ok) {
        return fail(std::move(ok.error()));
    }
    return out_public->publicArea;
}

}  // namespace tavek
