// SPDX-License-Identifier: Apache-2.0
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "ak_blob.hpp"
#include "backend/openssl_ptr.hpp"
#include "blob_kind.hpp"
#include "commands.hpp"
#include "ec_keys.hpp"
#include "failure.hpp"
#include "files.hpp"
#include "hex.hpp"
#include "pcr_file.hpp"
#include "quote_check.hpp"
#include "quote_parse.hpp"

namespace tavek::host {
namespace {

// quote() sizes its random nonce by this when --nonce is absent. The help text of quote names 32
// bytes too, so the two change together.
constexpr std::size_t default_nonce_size = 32;

// A quote over no nonce is the same for every verifier who asks, so an old
// one can be handed out again as new.
constexpr const char* empty_nonce_warning =
    "warning: the nonce is empty, so this quote proves no freshness: an earlier quote can be replayed as it";

// Both quote and verify_quote read --nonce through here, so the two sides accept the same nonces.
// There is no lower bound: an empty nonce passes, and both callers print a warning about it later.
std::vector<std::uint8_t> parse_nonce(const std::string& text) {
    const auto nonce = parse_hex(text);
    if (!nonce) {
        exit_with_usage_error("--nonce: " + nonce.error());
    }
    // The limit counts decoded bytes, not hex digits. With the 64 bytes the help text gives, 128
    // digits pass and 130 are refused.
    if (nonce->size() > max_nonce_size) {
        exit_with_usage_error("the nonce is " + std::to_string(nonce->size()) + " bytes, at most " +
                              std::to_string(max_nonce_size));
    }
    return *nonce;
}

// The output is set up before the TPM is asked for a key, and the blob is handed over only by
// commit, once the call has succeeded. --force is passed on because an existing blob may be the
// sole copy of a key.
int ak_create(Invocation& call) {
    PendingOutput out(call.operand(0), Output::key_blob, call.flag("--force"));
    const auto blob = call.plugin().ak_create();
    if (!blob) {
        plugin_call_failed("tavek_tpm_ak_create", "the TPM could not create the key");
    }
    out.commit(*blob);
    // With '-' the blob itself goes to standard output, and a message there would end up mixed
    // into its bytes.
    if (!is_stdout(call.operand(0))) {
        std::printf("attestation key created: %s\n", call.operand(0).c_str());
    }
    return exit_ok;
}

// Enrollment: the blob must describe an attestation key, and the TPM must
// load it and hold the very point the blob claims, so the PEM written is a
// key this TPM holds and can use only for its own quotes.
int ak_public(Invocation& call) {
    const std::string& blob_path = call.operand(0);
    PendingOutput out(call.operand(1), Output::public_data);
    const auto blob = read_blob(blob_path, "ak-public", {BlobKind::AttestationKey});
    const auto area = blob_public_area(blob);
    if (!area) {
        exit_with_failure(blob_path + " is not a key blob: " + area.error());
    }
    // One call both judges whether the area describes an attestation key and yields its point, so
    // a signer blob ends here, before the TPM is asked for anything.
    const auto point = attestation_key_point(*area);
    if (!point) {
        exit_with_failure(blob_path + " is not an attestation key: " + point.error());
    }
    const auto tpm_point = call.plugin().signer_public(blob);
    if (!tpm_point) {
        plugin_call_failed("tavek_tpm_signer_public",
                           "a truncated or foreign blob, one made on another TPM, or a TPM failure");
    }
    // Up to here the point is only what the file says. Without this comparison the PEM would rest
    // on the blob's public part alone, not on the key the TPM loaded.
    if (*tpm_point != *point) {
        exit_with_failure("the TPM holds another public key than the one " + blob_path + " states");
    }
    const PkeyPtr key = key_from_point(*point);
    if (!key) {
        exit_with_failure("the key in " + blob_path + " is not a point on P-256");
    }
    // Committing comes after every check, so a blob refused above never has its key written out
    // for a verifier to rely on.
    out.commit(public_key_pem(key.get()));
    if (!is_stdout(call.operand(1))) {
        std::printf("attestation key enrolled: %s\n", call.operand(1).c_str());
        // Fixed text, true only because the checks above exit on failure. If what
        // attestation_key_point demands changes, this list must change with it.
        std::printf("checked: restricted, sign-only, fixedTPM, fixedParent, sensitiveDataOrigin\n");
        std::printf("checked: this TPM loads the blob and holds the same point\n");
    }
    return exit_ok;
}

int quote(Invocation& call) {
    std::vector<std::uint8_t> nonce;
    // A --nonce that is given but empty still counts as given: it yields an empty nonce and the
    // warning below, not a random one.
    if (const auto given = call.option("--nonce")) {
        nonce = parse_nonce(*given);
    } else {
        nonce.resize(default_nonce_size);
        // RAND_bytes returns 1 only on success. Going on after a failure could quote over the
        // zeros that resize left, a nonce that anyone can predict.
        if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
            exit_with_failure("no random nonce available");
        }
    }
    // Only an attestation key: a signer key would sign a quote as readily,
    // and anything it signs could then pose as one.
    PendingOutput out(call.operand(1), Output::public_data);
    const auto blob = read_blob(call.operand(0), "quote", {BlobKind::AttestationKey});
    const auto result = call.plugin().quote(blob, nonce);
    if (!result) {
        plugin_call_failed("tavek_tpm_quote", "a truncated or foreign blob, one made on another TPM, or a TPM failure");
    }
    out.commit(*result);
    // The nonce goes to standard output even when the quote does not: a
    // verifier needs it.
    std::FILE* info = is_stdout(call.operand(1)) ? stderr : stdout;
    // This is the hex form that verify-quote takes back as --nonce; the default 32 bytes print as
    // 64 digits. It moves to standard error when the quote itself takes standard output, so a
    // piped quote stays intact.
    std::fprintf(info, "nonce: %s\n", to_hex(nonce).c_str());
    if (nonce.empty()) {
        std::fprintf(info, "%s\n", empty_nonce_warning);
    }
    return exit_ok;
}

// Works from files and options alone and never touches the plug-in. Options are checked first,
// then the expected PCR values, the trusted key and the quote are read, and nothing is printed as
// OK until check_quote has accepted the quote.
int verify_quote(Invocation& call) {
    const auto nonce_text = call.option("--nonce");
    if (!nonce_text) {
        exit_with_usage_error("--nonce HEX is required (the nonce the quote was made over)");
    }
    const auto nonce = parse_nonce(*nonce_text);
    const auto key_path = call.option("--ak");
    const bool any_key = call.flag("--accept-any-key");
    if (key_path && any_key) {
        exit_with_usage_error("--ak and --accept-any-key exclude each other");
    }
    // Past this point exactly one of --ak and --accept-any-key is present. The report below
    // depends on that: it dereferences key_path whenever any_key is false.
    if (!key_path && !any_key) {
        exit_with_usage_error("--ak PUBKEY is required: the attestation key enrolled with 'tavek-tpm ak-public'");
    }

    // Stays empty when --pcrs is absent, which the end of the function reports as "not checked"
    // and not as a match.
    std::optional<std::vector<std::vector<std::uint8_t>>> expected_pcrs;
    if (const auto pcr_path = call.option("--pcrs")) {
        const auto bytes = read_file(*pcr_path, pcr_file_input);
        // The view borrows from bytes and carries its length, so the file needs no terminating
        // zero, but bytes must outlive the parsing.
        auto values = parse_pcr_values(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!values) {
            exit_with_failure("" + *pcr_path + ": " + values.error());
        }
        expected_pcrs = std::move(*values);
    }
    PkeyPtr trusted_key;
    if (key_path) {
        trusted_key = key_from_file_bytes(read_file(*key_path, public_key_input));
        // This exit matters beyond the message: a null key that got past here would be replaced
        // below by the quote's own key, and the report would still call it trusted.
        if (!trusted_key) {
            exit_with_failure("" + *key_path + " is not a P-256 public key");
        }
    }

    const auto bytes = read_file(call.operand(0), quote_input);
    // Parsing only splits the file into fields. Nothing in them is proven until check_quote has
    // run with the nonce and the chosen key.
    const auto fields = parse_quote(bytes);
    if (!fields) {
        exit_with_failure("not a quote result: " + fields.error());
    }
    // Without a trusted key the only key there is to check against is the
    // one the quote brings along, which a forger chooses.
    if (!trusted_key) {
        trusted_key = key_from_point(fields->public_key);
        if (!trusted_key) {
            exit_with_failure("the public key field is not a P-256 point");
        }
    }
    // The nonce passed in is the one from the command line, so an earlier quote over a different
    // nonce fails here even if its signature is good.
    const auto facts = check_quote(*fields, nonce, trusted_key.get());
    if (!facts) {
        exit_with_failure(facts.error());
    }

    if (any_key) {
        std::printf(
            "WARNING: NO TRUSTED KEY (--accept-any-key): ANYONE CAN MAKE A QUOTE THAT PASSES\n"
            "THESE CHECKS. THIS RESULT PROVES NOTHING ABOUT THE TPM.\n");
        // The key is printed in full, since here it is the only thing that tells whose signature
        // was checked; a reader can compare it with a point known from elsewhere.
        std::printf("signature: OK, by the key the quote carries itself: %s\n", to_hex(fields->public_key).c_str());
    } else {
        std::printf("signature: OK, by the trusted attestation key %s\n", key_path->c_str());
    }
    std::printf("nonce: matches\n");
    if (nonce.empty()) {
        std::printf("%s\n", empty_nonce_warning);
    }
    std::printf("PCRs: 0-7 of the SHA-256 bank\n");
    std::printf("PCR digest: %s\n", to_hex(facts->pcr_digest).c_str());
    // Reset and restart counts are obfuscated for keys outside the
    // endorsement hierarchy, so only the clock is worth showing.
    std::printf("TPM clock: %llu ms\n", static_cast<unsigned long long>(facts->clock));
    if (expected_pcrs) {
        // The quote carries one digest over the PCRs, not the values, so the expected values are
        // hashed the same way and the digests compared. A mismatch therefore cannot say which PCR
        // differs.
        if (expected_pcr_digest(*expected_pcrs) != facts->pcr_digest) {
            std::printf("PCR values: DO NOT MATCH %s\n", call.option("--pcrs")->c_str());
            // Standard output may be buffered; flushing puts the findings so far ahead of the
            // failure message.
            std::fflush(stdout);
            exit_with_failure("the quoted PCR digest does not match the expected PCR values");
        }
        std::printf("PCR values: match %s\n", call.option("--pcrs")->c_str());
    } else {
        std::printf("PCR values: not checked\n");
    }
    return exit_ok;
}

// Lets OpenSSL's BIO printers produce a string. The callback gets a memory BIO and returns whether
// printing worked; it is not called if the BIO could not be created.
template <class Print>
std::string print_to_string(Print&& print) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !print(bio.get())) {
        return "(unprintable)";
    }
    char* data = nullptr;
    // data points into memory the BIO owns and has no terminating zero, so the text is copied by
    // length before bio is freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// The printer returns a negative value on error, and zero is a valid result for a name without
// entries. Hence the test for >= 0, and "(empty)" in place of a blank line.
std::string name_text(const X509_NAME* name) {
    const std::string text =
        print_to_string([&](BIO* bio) { return X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0; });
    return text.empty() ? "(empty)" : text;
}

std::string time_text(const ASN1_TIME* time) {
    return print_to_string([&](BIO* bio) { return ASN1_TIME_print(bio, time) == 1; });
}

int ek_cert(Invocation& call) {
    const auto out = call.operand_if(0);
    std::optional<PendingOutput> pending;
    if (out) {
        // The optional stays empty without OUT; each use of pending below is guarded by the same
        // test on out.
        pending.emplace(*out, Output::public_data);
    }
    const auto stored = call.plugin().ek_certificate();
    if (!stored) {
        plugin_call_failed("tavek_tpm_ek_certificate", "no certificate at NV index 0x01C0000A, or a TPM failure");
    }
    const unsigned char* p = stored->data();
    // d2i_X509 moves p to just past the bytes it consumed, which is why it gets a copy of the
    // start pointer. With 1000 bytes stored and a 700-byte certificate, der_length becomes 700 and
    // the note below reports 300 bytes of padding.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(stored->size())));
    if (!cert) {
        exit_with_failure("NV index 0x01C0000A does not hold a DER X.509 certificate");
    }
    // Some manufacturers pad the NV area; the certificate is what DER covers.
    const auto der_length = static_cast<std::size_t>(p - stored->data());
    const std::span<const std::uint8_t> der(stored->data(), der_length);

    if (out) {
        if (call.flag("--pem")) {
            pending->commit(print_to_string([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; }));
        } else {
            pending->commit(der);
        }
    }
    // The condition groups as (out && is_stdout(*out)): the summary leaves standard output only
    // when the certificate was written there. Without OUT it stays on standard output, ahead of
    // any PEM.
    std::FILE* info = out && is_stdout(*out) ? stderr : stdout;
    std::fprintf(info, "subject: %s\n", name_text(X509_get_subject_name(cert.get())).c_str());
    std::fprintf(info, "issuer: %s\n", name_text(X509_get_issuer_name(cert.get())).c_str());
    std::fprintf(info, "valid from: %s\n", time_text(X509_get0_notBefore(cert.get())).c_str());
    std::fprintf(info, "valid until: %s\n", time_text(X509_get0_notAfter(cert.get())).c_str());
    if (der_length != stored->size()) {
        std::fprintf(info, "note: %zu bytes of padding after the certificate in NV were dropped\n",
                     stored->size() - der_length);
    }
    if (out && !is_stdout(*out)) {
        std::fprintf(info, "written to %s\n", out->c_str());
    }
    if (!out && call.flag("--pem")) {
        // Here info is standard output. Emptying its buffer first keeps the summary ahead of the
        // PEM, however write_output reaches the same stream.
        std::fflush(info);
        write_output("-", print_to_string([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; }),
                     Output::public_data);
    }
    return exit_ok;
}

}  // namespace

// The handlers above are local to this file and are reached only through this table. The two
// numbers bound the operand count: ek-cert takes 0 to 1, so its handler asks with operand_if,
// while the others index their operands directly.
std::vector<Command> attestation_commands() {
    return {
        {"ak-create",
         "AKBLOB",
         1,
         1,
         "Create a restricted P-256 attestation key; write its AK blob.",
         "The blob works only on this TPM, and whoever holds it can quote with the key\n"
         "there: keep it like a private key. It is created with mode 0600; an existing\n"
         "AKBLOB is kept unless --force is given. Enroll the key with\n"
         "'tavek-tpm ak-public' before a verifier relies on its quotes.",
         {{"--force", "", "replace an existing AKBLOB"}},
         ak_create},
        {"ak-public",
         "AKBLOB OUT",
         2,
         2,
         "Enroll an attestation key: check it, write its public key.",
         "Refuses a key that is not restricted, sign-only, fixedTPM, fixedParent and\n"
         "sensitiveDataOrigin (a signer blob, for instance), then has the TPM load the\n"
         "blob and checks that the TPM holds the same point as the blob. Writes the key\n"
         "as PEM to OUT ('-' is standard output): the key a verifier gives to\n"
         "'tavek-tpm verify-quote --ak'.",
         {},
         ak_public},
        {"quote",
         "AKBLOB QUOTE",
         2,
         2,
         "Quote PCRs 0-7 (SHA-256 bank) with an attestation key.",
         "Writes the quote result to QUOTE. Without --nonce a random 32-byte nonce is\n"
         "used. The nonce is printed as 'nonce: HEX' for the verifier.",
         {{"--nonce", "HEX", "the nonce, 0 to 64 bytes in hex"}},
         quote},
        {"verify-quote",
         "QUOTE",
         1,
         1,
         "Check a quote against an enrolled attestation key and a nonce.",
         "Checks that the quote is signed by the attestation key --ak (enrolled with\n"
         "'tavek-tpm ak-public'), that it is a TPM-generated quote over the nonce, and\n"
         "that it selects PCRs 0-7 of the SHA-256 bank; prints the PCR digest. With\n"
         "--pcrs, also that the PCR digest is the SHA-256 of the expected values. FILE\n"
         "holds one value per line: an optional index and 64 hex digits; the output of\n"
         "'tpm2_pcrread sha256:0,1,2,3,4,5,6,7' works as it is. Needs no TPM.\n"
         "\n"
         "--accept-any-key checks the signature under the key inside the quote instead.\n"
         "Anyone can make such a quote with a key of their own, so that result proves\n"
         "nothing about the TPM.",
         {{"--nonce", "HEX", "the nonce the quote must be over", true},
          {"--ak", "PUBKEY", "the enrolled attestation key (PEM, DER or point)", true},
          {"--accept-any-key", "", "instead of --ak: trust the quote's own key (unsafe)"},
          {"--pcrs", "FILE", "the expected values of PCRs 0-7"}},
         verify_quote,
         false},
        {"ek-cert",
         "[OUT]",
         0,
         1,
         "Read the EK certificate (NV index 0x01C0000A) and summarize it.",
         "Prints its subject, issuer and validity. With OUT, the certificate is also\n"
         "written there, as DER or with --pem as PEM. Without OUT, --pem prints the PEM\n"
         "after the summary.",
         {{"--pem", "", "PEM instead of DER"}},
         ek_cert},
    };
}

}  // namespace tavek::host
