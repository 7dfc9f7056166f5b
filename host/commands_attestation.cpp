#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string_view>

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

constexpr std::size_t default_nonce_size = 32;

std::vector<std::uint8_t> parse_nonce(const std::string& text) {
    const auto nonce = parse_hex(text);
    if (!nonce) usage_error("--nonce wants an even number of hex digits, got '" + text + "'");
    if (nonce->size() > max_nonce_size) {
        usage_error("the nonce is " + std::to_string(nonce->size()) + " bytes, at most " +
                    std::to_string(max_nonce_size));
    }
    return *nonce;
}

int ak_create(Invocation& call) {
    const auto blob = call.plugin().ak_create();
    if (!blob) plugin_call_failed("tavek_tpm_ak_create", "the TPM could not create the key");
    write_file(call.operand(0), *blob);
    if (!is_stdout(call.operand(0))) std::printf("attestation key created: %s\n", call.operand(0).c_str());
    return exit_ok;
}

int quote(Invocation& call) {
    std::vector<std::uint8_t> nonce;
    if (const auto given = call.option("--nonce")) {
        nonce = parse_nonce(*given);
    } else {
        nonce.resize(default_nonce_size);
        if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) fail("no random nonce available");
    }
    const auto blob = read_file(call.operand(0));
    const auto result = call.plugin().quote(blob, nonce);
    if (!result) {
        plugin_call_failed("tavek_tpm_quote", "a truncated or foreign blob, one made on another TPM, or a TPM failure");
    }
    write_file(call.operand(1), *result);
    // The nonce goes to standard output even when the quote does not: a
    // verifier needs it.
    std::FILE* info = is_stdout(call.operand(1)) ? stderr : stdout;
    std::fprintf(info, "nonce: %s\n", to_hex(nonce).c_str());
    return exit_ok;
}

int verify_quote(Invocation& call) {
    const auto nonce_text = call.option("--nonce");
    if (!nonce_text) usage_error("--nonce HEX is required (the nonce the quote was made over)");
    const auto nonce = parse_nonce(*nonce_text);

    std::optional<std::vector<std::vector<std::uint8_t>>> expected_pcrs;
    if (const auto pcr_path = call.option("--pcrs")) {
        const auto bytes = read_file(*pcr_path);
        auto values = parse_pcr_values(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!values) fail("" + *pcr_path + ": " + values.error());
        expected_pcrs = std::move(*values);
    }
    PkeyPtr trusted_key;
    if (const auto key_path = call.option("--ak")) {
        trusted_key = key_from_file_bytes(read_file(*key_path));
        if (!trusted_key) fail("" + *key_path + " is not a P-256 public key");
    }

    const auto bytes = read_file(call.operand(0));
    const auto fields = parse_quote(bytes);
    if (!fields) fail("not a quote result: " + fields.error());
    if (trusted_key) {
        const PkeyPtr quoted_key = key_from_point(fields->public_key);
        if (!quoted_key || EVP_PKEY_eq(quoted_key.get(), trusted_key.get()) != 1) {
            fail("the quote is signed by a different key than " + *call.option("--ak"));
        }
    }
    const auto facts = check_quote(*fields, nonce);
    if (!facts) fail("" + facts.error());

    std::printf("signature: OK, by attestation key %s\n", to_hex(fields->public_key).c_str());
    std::printf("nonce: matches\n");
    std::printf("PCRs: 0-7 of the SHA-256 bank\n");
    std::printf("PCR digest: %s\n", to_hex(facts->pcr_digest).c_str());
    // Reset and restart counts are obfuscated for keys outside the
    // endorsement hierarchy, so only the clock is worth showing.
    std::printf("TPM clock: %llu ms\n", static_cast<unsigned long long>(facts->clock));
    if (expected_pcrs) {
        if (expected_pcr_digest(*expected_pcrs) != facts->pcr_digest) {
            std::printf("PCR values: DO NOT MATCH %s\n", call.option("--pcrs")->c_str());
            std::fflush(stdout);
            fail("the quoted PCR digest does not match the expected PCR values");
        }
        std::printf("PCR values: match %s\n", call.option("--pcrs")->c_str());
    }
    return exit_ok;
}

struct FreeX509 {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

template <class Print>
std::string print_to_string(Print&& print) {
    std::unique_ptr<BIO, FreeBio> bio(BIO_new(BIO_s_mem()));
    if (!bio || !print(bio.get())) return "(unprintable)";
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string name_text(const X509_NAME* name) {
    const std::string text = print_to_string(
        [&](BIO* bio) { return X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0; });
    return text.empty() ? "(empty)" : text;
}

std::string time_text(const ASN1_TIME* time) {
    return print_to_string([&](BIO* bio) { return ASN1_TIME_print(bio, time) == 1; });
}

int ek_cert(Invocation& call) {
    const auto stored = call.plugin().ek_certificate();
    if (!stored) {
        plugin_call_failed("tavek_tpm_ek_certificate", "no certificate at NV index 0x01C0000A, or a TPM failure");
    }
    const unsigned char* p = stored->data();
    std::unique_ptr<X509, FreeX509> cert(d2i_X509(nullptr, &p, static_cast<long>(stored->size())));
    if (!cert) fail("NV index 0x01C0000A does not hold a DER X.509 certificate");
    // Some manufacturers pad the NV area; the certificate is what DER covers.
    const auto der_length = static_cast<std::size_t>(p - stored->data());
    const std::span<const std::uint8_t> der(stored->data(), der_length);

    const auto out = call.operand_if(0);
    if (out) {
        if (call.flag("--pem")) {
            write_file(*out, print_to_string([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; }));
        } else {
            write_file(*out, der);
        }
    }
    std::FILE* info = out && is_stdout(*out) ? stderr : stdout;
    std::fprintf(info, "subject: %s\n", name_text(X509_get_subject_name(cert.get())).c_str());
    std::fprintf(info, "issuer: %s\n", name_text(X509_get_issuer_name(cert.get())).c_str());
    std::fprintf(info, "valid from: %s\n", time_text(X509_get0_notBefore(cert.get())).c_str());
    std::fprintf(info, "valid until: %s\n", time_text(X509_get0_notAfter(cert.get())).c_str());
    if (der_length != stored->size()) {
        std::fprintf(info, "note: %zu bytes of padding after the certificate in NV were dropped\n",
                     stored->size() - der_length);
    }
    if (out && !is_stdout(*out)) std::fprintf(info, "written to %s\n", out->c_str());
    if (!out && call.flag("--pem")) {
        std::fflush(info);
        write_file("-", print_to_string([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; }));
    }
    return exit_ok;
}

}  // namespace

std::vector<Command> attestation_commands() {
    return {
        {"ak-create", "BLOB", 1, 1, "Create a restricted ECDSA P-256 attestation key and write its AK blob to BLOB.",
         "", {}, ak_create},
        {"quote", "AKBLOB QUOTE", 2, 2, "Quote PCRs 0-7 (SHA-256 bank) with an attestation key and write the result to QUOTE.",
         "Without --nonce a random 32-byte nonce is used. The nonce is printed as\n"
         "'nonce: HEX' for the verifier.",
         {{"--nonce", "HEX", "the nonce, 0 to 64 bytes in hex"}}, quote},
        {"verify-quote", "QUOTE", 1, 1, "Check a quote result with OpenSSL and print its PCR digest.",
         "Checks the signature over the attestation structure under the key in the\n"
         "quote, that the structure is a TPM-generated quote over the nonce, and that it\n"
         "selects PCRs 0-7 of the SHA-256 bank. With --pcrs, also that the PCR digest is\n"
         "the SHA-256 of the expected values. FILE holds one value per line: an\n"
         "optional index and 64 hex digits; the output of\n"
         "'tpm2_pcrread sha256:0,1,2,3,4,5,6,7' works as it is.\n"
         "With --ak, the quote must be signed by that key. Needs no TPM.",
         {{"--nonce", "HEX", "the nonce the quote must be over (required)"},
          {"--pcrs", "FILE", "the expected values of PCRs 0-7"},
          {"--ak", "PUBKEY", "the attestation key the quote must be signed by"}},
         verify_quote},
        {"ek-cert", "[OUT]", 0, 1, "Read the EK certificate from NV index 0x01C0000A and print its subject, issuer and validity.",
         "With OUT, the certificate is also written there, as DER or with --pem as PEM.\n"
         "Without OUT, --pem prints the PEM after the summary.",
         {{"--pem", "", "PEM instead of DER"}}, ek_cert},
    };
}

}  // namespace tavek::host
