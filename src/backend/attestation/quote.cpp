// SPDX-License-Identifier: Apache-2.0
#include <cstring>
#include <tss2/tss2_mu.h>

#include "backend/attestation/attestation.hpp"
#include "backend/causes.hpp"
#include "backend/child_object.hpp"
#include "backend/esys_ptr.hpp"
#include "backend/labels.hpp"
#include "backend/object_blob.hpp"
#include "backend/rc_text.hpp"
#include "backend/session.hpp"
#include "backend/signing/encodings.hpp"
#include "backend/storage_primary.hpp"
#include "backend/tpm_connection.hpp"

namespace tavek {
namespace {

// PCRs 0 to 7 of the SHA-256 bank; bit k of the first octet is PCR k.
constexpr std::uint8_t pcr_mask = 0xFF;

// Selects one bank with a three-octet bitmap. Only the first octet is set; the other two stay zero
// from the value initialisation, so PCRs 8 to 23 are not selected. quote_result reports the same
// pcr_mask, which keeps the reported mask and the quoted selection in step.
TPML_PCR_SELECTION quoted_pcrs() {
    TPML_PCR_SELECTION selection{};
    selection.count = 1;
    selection.pcrSelections[0].hash = TPM2_ALG_SHA256;
    selection.pcrSelections[0].sizeofSelect = 3;
    selection.pcrSelections[0].pcrSelect[0] = pcr_mask;
    return selection;
}

Result<TPM2B_DATA> qualifying_data(std::span<const std::uint8_t> nonce) {
    TPM2B_DATA data{};
    // Both limits must hold before the narrowing to UINT16 and the copy below. An empty nonce
    // passes and gives a size of 0.
    if (nonce.size() > max_nonce_size || nonce.size() > sizeof(data.buffer)) {
        return fail(cause::bad_size);
    }
    data.size = static_cast<UINT16>(nonce.size());
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!nonce.empty()) {
        std::memcpy(data.buffer, nonce.data(), nonce.size());
    }
    return data;
}

// The TPM's outputs, decoded; wiped when dropped.
struct QuoteOutputs {
    TPMS_ATTEST attest{};
    TPMT_SIGNATURE signature{};
    QuoteOutputs() = default;
    // Copies both structures and leaves the source as it was; the source's own destructor then
    // wipes it. Declaring this also removes the implicit copy constructor, so a QuoteOutputs can
    // only be passed on by move.
    QuoteOutputs(QuoteOutputs&& other) noexcept : attest(other.attest), signature(other.signature) {}
    ~QuoteOutputs() {
        wipe(&attest, sizeof attest);
        wipe(&signature, sizeof signature);
    }
};

Status check_attest(const TPMS_ATTEST& attest) {
    // The type has to be settled before the next test: attested is a union, and its quote member
    // has meaning only for a quote.
    if (attest.magic != TPM2_GENERATED_VALUE || attest.type != TPM2_ST_ATTEST_QUOTE) {
        return fail(cause::bad_value);
    }
    // Both numbers were decoded from the input and bound later walks over fixed arrays, such as
    // the marshalling in marshal_attest, so they may not exceed the arrays' capacities.
    if (attest.attested.quote.pcrSelect.count > TPM2_NUM_PCR_BANKS ||
        attest.attested.quote.pcrDigest.size > sizeof(attest.attested.quote.pcrDigest.buffer)) {
        return fail(cause::bad_size);
    }
    return {};
}

Result<QuoteOutputs> run_quote(TpmConnection& tpm, ESYS_TR ak, const TPM2B_DATA& nonce,
                               const TPML_PCR_SELECTION& pcrs) {
    const TPMT_SIG_SCHEME scheme{.scheme = TPM2_ALG_ECDSA, .details = {.ecdsa = {.hashAlg = TPM2_ALG_SHA256}}};
    return in_command_session(tpm, [&](ESYS_TR session) -> Result<QuoteOutputs> {
        EsysPtr<TPM2B_ATTEST> quoted;
        EsysPtr<TPMT_SIGNATURE> signature;
        TSS2_RC rc = Esys_Quote(tpm.esys(), ak, session, ESYS_TR_NONE, ESYS_TR_NONE, &nonce, &scheme, &pcrs,
                                out(quoted), out(signature));
        if (rc != TSS2_RC_SUCCESS) {
            return fail(rc_text(rc));
        }
        if (!quoted || !signature) {
            return fail(cause::bad_reference);
        }
        // Declared only after the call, because from here on this name hides the out() helper used
        // in the arguments of Esys_Quote.
        QuoteOutputs out;
        // The size field is 16 bits wide and can name more bytes than the array holds. Clamping
        // keeps the span inside attestationData: a size of 65535 becomes the array's length.
        std::size_t size =
            quoted->size > sizeof(quoted->attestationData) ? sizeof(quoted->attestationData) : quoted->size;
        if (Status ok = decode_quote_attest({quoted->attestationData, size}, out.attest); !ok) {
            return fail(std::move(ok.error()));
        }
        out.signature = *signature;
        return out;
    });
}

Result<HeapBuffer> marshal_attest(const TPMS_ATTEST& attest) {
    std::uint8_t buffer[2304];
    std::size_t offset = 0;
    // Marshalling advances offset from 0 to the number of bytes written, so only that prefix of
    // the buffer is copied out. The stack buffer is wiped on the failing path as well as on the
    // successful one.
    TSS2_RC rc = Tss2_MU_TPMS_ATTEST_Marshal(&attest, buffer, sizeof buffer, &offset);
    if (rc != TSS2_RC_SUCCESS) {
        wipe(buffer, sizeof buffer);
        return fail(rc_text(rc));
    }
    HeapBuffer out = HeapBuffer::copy_of({buffer, offset});
    wipe(buffer, sizeof buffer);
    return out;
}

// Four fields, each a 32-bit little-endian length and its bytes.
HeapBuffer quote_result(const HeapBuffer& attest, const HeapBuffer& signature, const HeapBuffer& point) {
    const std::span<const std::uint8_t> fields[] = {attest.bytes(), signature.bytes(), {&pcr_mask, 1}, point.bytes()};
    // Adding up the sizes first lets the buffer be allocated once, with no growth while appending.
    // Fields of 129, 70, 1 and 65 bytes give 4 * 4 + 265 = 281. The third field is the mask octet,
    // written as 01 00 00 00 FF.
    std::size_t total = 0;
    for (auto field : fields) {
        total += 4 + field.size();
    }
    HeapBuffer out(total);
    for (auto field : fields) {
        out.append_u32_le(static_cast<std::uint32_t>(field.size()));
        out.append(field);
    }
    return out;
}

// Tss2_MU_TPMS_ATTEST_Unmarshal, except that the magic is decoded as it
// stands and left for check_attest to judge. Newer tpm2-tss releases (4.1.3
// among them) refuse a wrong magic inside the decoder, with a code of their
// own; 3.2.1 decodes it. So the decoder gets a copy that carries the right
// magic, and the bytes' own magic goes into the result: every release then
// decodes, and refuses, the other fields alike.
TSS2_RC unmarshal_attest(std::span<const std::uint8_t> bytes, TPMS_ATTEST& out) {
    std::uint8_t copy[sizeof(TPM2B_ATTEST::attestationData)];
    std::uint32_t magic = 0;
    std::size_t offset = 0;
    // Input too long for the copy, or too short to hold a magic, goes to the library's decoder
    // unchanged, so the caller gets that decoder's own verdict on it. The offset is reset because
    // the decoder must start at the first byte.
    if (bytes.size() > sizeof copy ||
        Tss2_MU_UINT32_Unmarshal(bytes.data(), bytes.size(), &offset, &magic) != TSS2_RC_SUCCESS) {
        offset = 0;
        return Tss2_MU_TPMS_ATTEST_Unmarshal(bytes.data(), bytes.size(), &offset, &out);
    }
    std::memcpy(copy, bytes.data(), bytes.size());
    offset = 0;
    TSS2_RC rc = Tss2_MU_UINT32_Marshal(TPM2_GENERATED_VALUE, copy, sizeof copy, &offset);
    if (rc == TSS2_RC_SUCCESS) {
        offset = 0;
        rc = Tss2_MU_TPMS_ATTEST_Unmarshal(copy, bytes.size(), &offset, &out);
    }
    wipe(copy, sizeof copy);
    // At this point out.magic holds the constant planted in the copy. Without putting the input's
    // value back, check_attest would accept any magic.
    if (rc == TSS2_RC_SUCCESS) {
        out.magic = magic;
    }
    return rc;
}

}  // namespace

// The structure is filled in before check_attest judges it, so `out` can hold decoded values even
// when the result is a failure. Callers must go by the Status.
Status decode_quote_attest(std::span<const std::uint8_t> bytes, TPMS_ATTEST& out) {
    if (TSS2_RC rc = unmarshal_attest(bytes, out); rc != TSS2_RC_SUCCESS) {
        return fail(rc_text(rc));
    }
    return check_attest(out);
}

Result<HeapBuffer> quote(std::span<const std::uint8_t> ak_blob, std::span<const std::uint8_t> nonce) {
    // The blob is decoded before the TPM is opened, so a malformed one is refused without touching
    // the device. The nonce's length, by contrast, is judged only after the key has been loaded.
    TAVEK_TRY(blob, decode_object_blob(ak_blob, BlobKind::AttestationKey));
    TAVEK_TRY(tpm, TpmConnection::open());
    TAVEK_TRY(primary, create_storage_primary(*tpm));
    TAVEK_TRY(ak, labelled(label::load_ak,
                           load_child_object(*tpm, *primary, std::move(blob->private_part), blob->public_area)));
    // The point in the result comes from the public area the TPM reports for the loaded key, not
    // from the copy in the blob.
    TAVEK_TRY(area, labelled(label::read_public_ak, read_object_public(*tpm, *ak)));
    TAVEK_TRY(point, encode_ecc_public_key(*area));
    TAVEK_TRY(qualifying, labelled(label::qualifying_data, qualifying_data(nonce)));
    const TPML_PCR_SELECTION pcrs = quoted_pcrs();
    TAVEK_TRY(outputs, labelled(label::quote, run_quote(*tpm, *ak, *qualifying, pcrs)));
    // Both objects can go now: the outputs are in memory, and the remaining steps only encode
    // them.
    tpm->flush_ignoring_outcome(*ak);
    tpm->flush_ignoring_outcome(primary->handle);
    TAVEK_TRY(attest, labelled(label::marshal_attest, marshal_attest(outputs->attest)));
    TAVEK_TRY(signature, encode_ecdsa_signature(outputs->signature));
    tpm->call_succeeded();
    return quote_result(*attest, *signature, *point);
}

}  // namespace tavek
