// SPDX-License-Identifier: Apache-2.0
// verify-quote: a quote checked against an enrolled attestation key, a
// nonce and, if given, the expected PCR values. No TPM is involved.
#include <cstdio>
#include <optional>
#include <string_view>

#include "commands_attestation.hpp"
#include "failure.hpp"
#include "formats/ec_keys.hpp"
#include "formats/hex.hpp"
#include "formats/nonce.hpp"
#include "formats/pcr_file.hpp"
#include "formats/quote_check.hpp"
#include "formats/quote_parse.hpp"
#include "outputs/files.hpp"

namespace tavek::host {
namespace {

// Checks the options first, then reads the files, then verifies the quote. Nothing is printed to
// standard output until the signature and nonce checks have passed, so each "OK" or "matches" line
// reports something already established.
int verify_quote(Invocation& call) {
    const auto nonce_text = call.option("--nonce");
    // Tests whether the option was given, not whether it is empty. An empty nonce that parse_nonce
    // accepts goes on through the checks and gets its own warning in the output.
    if (!nonce_text) {
        exit_with_usage_error("--nonce HEX is required (the nonce the quote was made over)");
    }
    const auto nonce = parse_nonce(*nonce_text);
    const auto key_path = call.option("--ak");
    const bool any_key = call.flag("--accept-any-key");
    // Together with the next test this leaves exactly one of the two: both given is an error, and
    // so is neither. The code below relies on it, taking a missing key_path to mean
    // --accept-any-key.
    if (key_path && any_key) {
        exit_with_usage_error("--ak and --accept-any-key exclude each other");
    }
    if (!key_path && !any_key) {
        exit_with_usage_error("--ak PUBKEY is required: the attestation key enrolled with 'tavek-tpm ak-public'");
    }

    // nullopt means that --pcrs was not given. It is kept apart from any parsed list, so the end
    // of the function can say "not checked" and not claim a match.
    std::optional<std::vector<std::vector<std::uint8_t>>> expected_pcrs;
    if (const auto pcr_path = call.option("--pcrs")) {
        const auto bytes = read_file(*pcr_path, pcr_file_input);
        // The string_view borrows from bytes, which lives only to the end of this block. Parsing
        // has to finish here, and only the parsed values are moved out.
        auto values = parse_pcr_values(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!values) {
            exit_with_failure("" + *pcr_path + ": " + values.error());
        }
        expected_pcrs = std::move(*values);
    }
    // Still null after the next block only with --accept-any-key, because a key file that does not
    // parse ends the command.
    PkeyPtr trusted_key;
    if (key_path) {
        trusted_key = key_from_file_bytes(read_file(*key_path, public_key_input));
        if (!trusted_key) {
            exit_with_failure("" + *key_path + " is not a P-256 public key");
        }
    }

    const auto bytes = read_file(call.operand(0), quote_input);
    const auto fields = parse_quote(bytes);
    if (!fields) {
        exit_with_failure("not a quote result: " + fields.error());
    }
    // Without a trusted key the only key there is to check against is the
    // one the quote brings along, which a forger chooses.
    if (!trusted_key) {
        // From here on trusted_key is set in both modes. Despite its name, in this branch it holds
        // the key taken from the quote, so the check below shows only that the quote is consistent
        // with itself.
        trusted_key = key_from_point(fields->public_key);
        if (!trusted_key) {
            exit_with_failure("the public key field is not a P-256 point");
        }
    }
    // One call serves both modes; which key was passed in decides how much a success means.
    const auto facts = check_quote(*fields, nonce, trusted_key.get());
    if (!facts) {
        exit_with_failure(facts.error());
    }

    // The warning is printed ahead of the signature line, so that the "OK" is not read without it.
    // The key is shown in hex, as there is no file name to refer to.
    if (any_key) {
        std::printf(
            "WARNING: NO TRUSTED KEY (--accept-any-key): ANYONE CAN MAKE A QUOTE THAT PASSES\n"
            "THESE CHECKS. THIS RESULT PROVES NOTHING ABOUT THE TPM.\n");
        std::printf("signature: OK, by the key the quote carries itself: %s\n", to_hex(fields->public_key).c_str());
    } else {
        std::printf("signature: OK, by the trusted attestation key %s\n", key_path->c_str());
    }
    std::printf("nonce: matches\n");
    // A match on an empty nonce does not show that the quote is fresh, so the line above is
    // followed by a warning.
    if (nonce.empty()) {
        std::printf("%s\n", empty_nonce_warning);
    }
    std::printf("PCRs: 0-7 of the SHA-256 bank\n");
    std::printf("PCR digest: %s\n", to_hex(facts->pcr_digest).c_str());
    // Reset and restart counts are obfuscated for keys outside the
    // endorsement hierarchy, so only the clock is worth showing.
    std::printf("TPM clock: %llu ms\n", static_cast<unsigned long long>(facts->clock));
    if (expected_pcrs) {
        // The quote carries one digest over the selected PCRs, not the values, so the comparison
        // is all or nothing. If one of the eight expected values is wrong, the digests differ, and
        // the output cannot tell which one it was.
        if (expected_pcr_digest(*expected_pcrs) != facts->pcr_digest) {
            std::printf("PCR values: DO NOT MATCH %s\n", call.option("--pcrs")->c_str());
            // Pushes the result lines out before the failure is reported, so they keep their place
            // ahead of it.
            std::fflush(stdout);
            exit_with_failure("the quoted PCR digest does not match the expected PCR values");
        }
        std::printf("PCR values: match %s\n", call.option("--pcrs")->c_str());
    } else {
        // Leaving out --pcrs is not an error: the command still returns exit_ok, and this line
        // records that the PCR contents were not compared with anything.
        std::printf("PCR values: not checked\n");
    }
    return exit_ok;
}

}  // namespace

Command verify_quote_command() {
    return {"verify-quote",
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
            false};
}

}  // namespace tavek::host
