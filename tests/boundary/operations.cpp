// SPDX-License-Identifier: Apache-2.0
#include "operations.hpp"

#include <stdexcept>

#include "backend/sealing/sealing.hpp"
#include "backend/signing/signing.hpp"
#include "tavek_tpm_plugin.h"

namespace tavek::testing {

// Gives the exported data operations one common call signature, so that parameterized tests can
// run the same checks on each, and builds blobs that get past the library's parser. Each table
// entry says whether the operation takes a blob or an input, and its lambda drops the arguments it
// has no use for.
const std::vector<Operation>& all_operations() {
    using B = const std::uint8_t*;
    using O = std::uint8_t**;
    using L = std::size_t*;
    // Static, because callers keep pointers to the entries.
    static const std::vector<Operation> table = {
        {"tavek_tpm_seal", false, true, BlobKind::Sealed,
         [](B, std::size_t, B in, std::size_t n, O p, L l) { return tavek_tpm_seal(in, n, p, l); }},
        {"tavek_tpm_unseal", true, false, BlobKind::Sealed,
         [](B b, std::size_t bn, B, std::size_t, O p, L l) { return tavek_tpm_unseal(b, bn, p, l); }},
        {"tavek_tpm_signer_create", false, false, BlobKind::Signer,
         [](B, std::size_t, B, std::size_t, O p, L l) { return tavek_tpm_signer_create(p, l); }},
        {"tavek_tpm_signer_public", true, false, BlobKind::Signer,
         [](B b, std::size_t bn, B, std::size_t, O p, L l) { return tavek_tpm_signer_public(b, bn, p, l); }},
        {"tavek_tpm_signer_sign", true, true, BlobKind::Signer,
         [](B b, std::size_t bn, B in, std::size_t n, O p, L l) { return tavek_tpm_signer_sign(b, bn, in, n, p, l); }},
        {"tavek_tpm_ak_create", false, false, BlobKind::Signer,
         [](B, std::size_t, B, std::size_t, O p, L l) { return tavek_tpm_ak_create(p, l); }},
        {"tavek_tpm_quote", true, true, BlobKind::Signer,
         [](B b, std::size_t bn, B in, std::size_t n, O p, L l) { return tavek_tpm_quote(b, bn, in, n, p, l); }},
        {"tavek_tpm_ek_certificate", false, false, BlobKind::Signer,
         [](B, std::size_t, B, std::size_t, O p, L l) { return tavek_tpm_ek_certificate(p, l); }},
    };
    return table;
}

// The private part is empty and the public area comes from the library's own templates, so the
// parser accepts the blob although no TPM made the key. It works for operations without a blob
// too; their lambdas ignore it.
std::vector<std::uint8_t> well_formed_blob(const Operation& op) {
    TPMT_PUBLIC area;
    if (op.kind == BlobKind::Sealed) {
        area = sealed_object_template();
        // A SHA-256 digest is 32 bytes, as is each P-256 coordinate below.
        area.unique.keyedHash.size = 32;
    } else {
        // Quote uses a different key template from the other signer operations, chosen by this
        // flag.
        area = ecdsa_key_template(std::string(op.name) == "tavek_tpm_quote");
        area.unique.ecc.x.size = 32;
        area.unique.ecc.y.size = 32;
    }
    auto marshalled = marshal_public_area(area);
    if (!marshalled) {
        throw std::runtime_error("marshalling a template failed: " + marshalled.error());
    }
    auto blob = encode_object_blob({}, marshalled->bytes());
    if (!blob) {
        throw std::runtime_error(blob.error());
    }
    return {blob->bytes().begin(), blob->bytes().end()};
}

}  // namespace tavek::testing
