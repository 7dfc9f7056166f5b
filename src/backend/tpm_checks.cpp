// SPDX-License-Identifier: Apache-2.0
#include "backend/tpm_checks.hpp"

#include <algorithm>
#include <initializer_list>

#include "backend/causes.hpp"

namespace tavek {
namespace {

// Compares the identifier with each entry in turn; the lists are short, and an identifier missing
// from its list is refused.
bool one_of(TPM2_ALG_ID alg, std::initializer_list<TPM2_ALG_ID> known) {
    return std::find(known.begin(), known.end(), alg) != known.end();
}

// TPM2_ALG_NULL is accepted here, so an area without a name algorithm passes this check.
bool known_name_alg(TPM2_ALG_ID alg) {
    return one_of(alg, {TPM2_ALG_SHA1, TPM2_ALG_SHA256, TPM2_ALG_SHA384, TPM2_ALG_SHA512, TPM2_ALG_SM3_256,
                        TPM2_ALG_SHA3_256, TPM2_ALG_SHA3_384, TPM2_ALG_SHA3_512, TPM2_ALG_NULL});
}

// Looks at the algorithm identifier alone; key size and mode are not compared. TPM2_ALG_NULL
// stands for no cipher, as in the signing key's template.
bool known_symmetric(const TPMT_SYM_DEF_OBJECT& sym) {
    return one_of(sym.algorithm, {TPM2_ALG_AES, TPM2_ALG_SM4, TPM2_ALG_CAMELLIA, TPM2_ALG_XOR, TPM2_ALG_NULL});
}

bool known_kdf(TPM2_ALG_ID alg) {
    return one_of(alg, {TPM2_ALG_MGF1, TPM2_ALG_KDF1_SP800_56A, TPM2_ALG_KDF2, TPM2_ALG_KDF1_SP800_108, TPM2_ALG_NULL});
}

// Has no null entry, unlike the other lists: an ECC area must name a curve.
bool known_curve(TPM2_ECC_CURVE curve) {
    return one_of(curve, {TPM2_ECC_NIST_P192, TPM2_ECC_NIST_P224, TPM2_ECC_NIST_P256, TPM2_ECC_NIST_P384,
                          TPM2_ECC_NIST_P521, TPM2_ECC_BN_P256, TPM2_ECC_BN_P638, TPM2_ECC_SM2_P256});
}

// The type decides which member of the parameter union is valid, so each case reads only its own
// member. The storage primary passes the ECC case with AES, a null scheme, P-256 and a null KDF;
// the signing key passes with a null cipher, ECDSA, P-256 and a null KDF.
bool known_parameters(const TPMT_PUBLIC& area) {
    const TPMU_PUBLIC_PARMS& p = area.parameters;
    switch (area.type) {
        case TPM2_ALG_ECC:
            return known_symmetric(p.eccDetail.symmetric) &&
                   one_of(p.eccDetail.scheme.scheme, {TPM2_ALG_ECDSA, TPM2_ALG_ECDAA, TPM2_ALG_SM2, TPM2_ALG_ECSCHNORR,
                                                      TPM2_ALG_ECDH, TPM2_ALG_ECMQV, TPM2_ALG_NULL}) &&
                   known_curve(p.eccDetail.curveID) && known_kdf(p.eccDetail.kdf.scheme);
        // RSA has no curve or KDF to check, and its key size and exponent are not looked at.
        case TPM2_ALG_RSA:
            return known_symmetric(p.rsaDetail.symmetric) &&
                   one_of(p.rsaDetail.scheme.scheme,
                          {TPM2_ALG_RSASSA, TPM2_ALG_RSAES, TPM2_ALG_RSAPSS, TPM2_ALG_OAEP, TPM2_ALG_NULL});
        case TPM2_ALG_KEYEDHASH:
            return one_of(p.keyedHashDetail.scheme.scheme, {TPM2_ALG_HMAC, TPM2_ALG_XOR, TPM2_ALG_NULL});
        case TPM2_ALG_SYMCIPHER: return known_symmetric(p.symDetail.sym);
        default: return false;
    }
}

}  // namespace

// The conditions run left to right and stop at the first failure, so the parameters are examined
// only once the type and name algorithm are known. All three failures give the same cause.
Status check_public_area(const TPMT_PUBLIC& area) {
    if (!one_of(area.type, {TPM2_ALG_RSA, TPM2_ALG_KEYEDHASH, TPM2_ALG_ECC, TPM2_ALG_SYMCIPHER}) ||
        !known_name_alg(area.nameAlg) || !known_parameters(area)) {
        return fail(cause::bad_value);
    }
    return {};
}

Status check_creation_outputs(const TPM2B_CREATION_DATA* data, const TPM2B_DIGEST* hash,
                              const TPMT_TK_CREATION* ticket) {
    // Must come first, since the checks below dereference all three pointers.
    if (data == nullptr || hash == nullptr || ticket == nullptr) {
        return fail(cause::bad_reference);
    }
    // Each size or count is held against the capacity of its own array. A full array passes, as
    // does an empty one; one past the capacity is refused.
    if (hash->size > sizeof(hash->buffer) || ticket->digest.size > sizeof(ticket->digest.buffer) ||
        data->creationData.pcrSelect.count > TPM2_NUM_PCR_BANKS ||
        data->creationData.pcrDigest.size > sizeof(data->creationData.pcrDigest.buffer)) {
        return fail(cause::bad_size);
    }
    // The tag must mark a creation ticket; the ticket's hierarchy and digest contents are not
    // compared with anything.
    if (ticket->tag != TPM2_ST_CREATION) {
        return fail(cause::bad_value);
    }
    return {};
}

}  // namespace tavek
