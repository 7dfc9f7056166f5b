// SPDX-License-Identifier: Apache-2.0
// ek-cert: the EK certificate read from NV, summarized and written out.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <optional>
#include <span>

#include "backend/openssl_ptr.hpp"
#include "commands.hpp"
#include "commands_attestation.hpp"
#include "failure.hpp"
#include "outputs/files.hpp"

namespace tavek::host {
namespace {

// Runs an OpenSSL print function against a memory BIO and returns what it wrote. The callback
// borrows the BIO and must return true on success, so each caller turns its OpenSSL function's own
// return convention into a bool.
template <class Print>
std::string print_to_string(Print&& print) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !print(bio.get())) {
        return "(unprintable)";
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which is not null-terminated. The string
    // therefore has to be built from the length, and while bio is still alive.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string name_text(const X509_NAME* name) {
    // With these flags X509_NAME_print_ex reports an error as a negative number, so 0 is a success
    // that printed nothing. That is how an empty name reaches the "(empty)" case below.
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
    // Set up before the plug-in is asked for anything, so an output problem the constructor
    // reports costs no TPM work.
    if (out) {
        pending.emplace(*out, Output::public_data);
    }
    const auto stored = call.plugin().ek_certificate();
    if (!stored) {
        plugin_call_failed("tavek_tpm_ek_certificate", "no certificate at NV index 0x01C0000A, or a TPM failure");
    }
    // d2i_X509 moves p just past the certificate it parsed. It gets a copy of the pointer because
    // the distance from stored->data() is needed below.
    const unsigned char* p = stored->data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(stored->size())));
    if (!cert) {
        exit_with_failure("NV index 0x01C0000A does not hold a DER X.509 certificate");
    }
    // Some manufacturers pad the NV area; the certificate is what DER covers.
    const auto der_length = static_cast<std::size_t>(p - stored->data());
    // A view into stored, not a copy, so stored has to outlive the commit. With 1000 bytes in NV
    // and a certificate of 900, der covers the first 900 and the note further down reports 100
    // dropped.
    const std::span<const std::uint8_t> der(stored->data(), der_length);

    if (out) {
        if (call.flag("--pem")) {
            pending->commit(print_to_string([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; }));
        } else {
            pending->commit(der);
        }
    }
    // When the certificate itself goes to standard output, the summary moves to stderr so that the
    // two do not mix.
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
    // Without OUT, info is stdout, so summary and PEM share one stream. The flush pushes the
    // buffered summary out first, whatever route write_output takes.
    if (!out && call.flag("--pem")) {
        std::fflush(info);
        write_output("-", print_to_string([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; }),
                     Output::public_data);
    }
    return exit_ok;
}

}  // namespace

Command ek_cert_command() {
    return {"ek-cert",
            "[OUT]",
            0,
            1,
            "Read the EK certificate (NV index 0x01C0000A) and summarize it.",
            "Prints its subject, issuer and validity. With OUT, the certificate is also\n"
            "written there, as DER or with --pem as PEM. Without OUT, --pem prints the PEM\n"
            "after the summary.",
            {{"--pem", "", "PEM instead of DER"}},
            ek_cert};
}

}  // namespace tavek::host
