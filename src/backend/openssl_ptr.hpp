// SPDX-License-Identifier: Apache-2.0
#pragma once
// Owning pointers for OpenSSL objects, one alias a type, each freed by its
// own OpenSSL function. The command-line host and the tests use these
// instead of declaring deleters of their own.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace tavek {

template <class T, auto Free>
struct OpensslFree {
    void operator()(T* object) const noexcept { Free(object); }
};

using BioPtr = std::unique_ptr<BIO, OpensslFree<BIO, BIO_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OpensslFree<ECDSA_SIG, ECDSA_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpensslFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpensslFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpensslFree<X509, X509_free>>;

}  // namespace tavek
