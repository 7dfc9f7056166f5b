// SPDX-License-Identifier: Apache-2.0
// Every operation once, on its success path and on a few failure paths, for
// a run under valgrind memcheck (scripts/memcheck). Exits non-zero if any
// call does not behave.
#include <cstdio>

#include "support/crypto_checks.hpp"
#include "support/plugin_calls.hpp"
#include "tpm_fixture.hpp"

using namespace tavek::testing;

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "memcheck round trip: %s\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    const Bytes secret = bytes_of("memcheck secret");
    Call sealed = seal(secret);
    expect(sealed.ok(), "seal");
    expect(unseal(sealed.bytes).bytes == secret, "unseal");

    Call signer = signer_create();
    expect(signer.ok(), "signer_create");
    Call key = signer_public(signer.bytes);
    const Bytes message(100000, 0x42);
    Call signature = signer_sign(signer.bytes, message);
    expect(verify_p256_sha256(key.bytes, message, signature.bytes), "signature verifies");

    Call ak = ak_create();
    expect(quote(ak.bytes, Bytes(32, 7)).ok(), "quote");
    expect(ek_certificate().ok(), "ek_certificate");

    // Failure paths: a refused blob, a blob of another TPM, a wrong kind.
    expect(unseal(Bytes{1, 2}).error() == "tavek_tpm_unseal: sealed blob too short", "short blob");
    expect(!signer_sign(sealed.bytes, message).ok(), "sealed blob cannot sign");
    expect(!quote(sealed.bytes, {}).ok(), "sealed blob cannot quote");
    if (Bytes foreign = foreign_blob("signer.blob"); !foreign.empty()) {
        expect(!signer_public(foreign).ok(), "foreign blob refused");
    }
    return failures == 0 ? 0 : 1;
}
