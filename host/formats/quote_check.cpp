// SPDX-License-Identifier: Apache-2.0
#include "quote_check.hpp"

#include <openssl/evp.h>
#include <tss2/tss2_mu.h>

#include <algorithm>
#include <array>

#include "ec_keys.hpp"

namespace tavek::host {
namespace {

// PCRs 0 to 7 of one bank: the first select octet full, the others empty.
constexpr std::array<std::uint8_t, 3> quoted_pcr_select = {0xFF, 0x00, 0x00};
// The same PCRs as the first octet of quoted_pcr_select, one bit each; change the two together.
constexpr std::uint8_t quoted_pcr_mask = 0xFF;

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }

}  // namespace

std::expected<QuoteFacts, std::string> check_quote(const QuoteFields& fields, std::span<const std::uint8_t> nonce,
                                                   EVP_PKEY* trusted_key) {
    const PkeyPtr named_key = key_from_point(fields.public_key);
    if (!named_key) {
        return std::unexpected(std::string("the public key field is not a P-256 point"));
    }
    // EVP_PKEY_eq returns 0 for different keys and negative values when they cannot be compared,
    // so anything but 1 is refused.
    if (EVP_PKEY_eq(named_key.get(), trusted_key) != 1) {
        return std::unexpected(std::string("the quote names another attestation key than the trusted one"));
    }
    // The signature covers the attestation bytes as received, so it is checked before they are
    // unmarshalled, and under the caller's key rather than the one in the fields.
    if (!verify_signature(trusted_key, fields.attest, fields.signature)) {
        return std::unexpected(std::string("the signature does not verify under the trusted attestation key"));
    }

    TPMS_ATTEST attest{};
    std::size_t offset = 0;
    if (unmarshal_attest(fields.attest, offset, attest) != TSS2_RC_SUCCESS) {
        return std::unexpected(std::string("the attestation field does not unmarshal as TPMS_ATTEST"));
    }
    if (offset != fields.attest.size()) {
        return std::unexpected(std::string("the attestation field has bytes after the TPMS_ATTEST"));
    }
    // A TPM's restricted signing key does not sign outside data that begins with this value, so it
    // marks a structure the TPM built itself.
    if (attest.magic != TPM2_GENERATED_VALUE) {
        return std::unexpected(std::string("the attestation is not TPM-generated (wrong magic)"));
    }
    if (attest.type != TPM2_ST_ATTEST_QUOTE) {
        return std::unexpected(std::string("the attestation is not a quote"));
    }
    // Lengths count too: an empty nonce matches only a quote with empty extraData.
    if (!same(std::span(attest.extraData.buffer, attest.extraData.size), nonce)) {
        return std::unexpected(std::string("the quote is over a different nonce"));
    }
    const TPML_PCR_SELECTION& selection = attest.attested.quote.pcrSelect;
    // The select must be exactly three octets, so a longer one with further zero octets is refused
    // as well.
    if (selection.count != 1 || selection.pcrSelections[0].hash != TPM2_ALG_SHA256 ||
        !same(std::span(selection.pcrSelections[0].pcrSelect, selection.pcrSelections[0].sizeofSelect),
              quoted_pcr_select)) {
        return std::unexpected(std::string("the quote does not select PCRs 0 to 7 of the SHA-256 bank"));
    }
    // The mask lies outside the signed attestation, so it is held against the selection just
    // established.
    if (fields.pcr_mask != quoted_pcr_mask) {
        return std::unexpected(std::string("the PCR mask field does not match the selection"));
    }
    const TPM2B_DIGEST& digest = attest.attested.quote.pcrDigest;
    if (digest.size != 32) {
        return std::unexpected(std::string("the PCR digest is not a SHA-256 digest"));
    }

    // The digest is returned, not judged: comparing it with expected PCR values, through
    // expected_pcr_digest, is left to the caller.
    QuoteFacts facts;
    facts.pcr_digest.assign(digest.buffer, digest.buffer + digest.size);
    facts.clock = attest.clockInfo.clock;
    facts.firmware_version = attest.firmwareVersion;
    return facts;
}

// Hashes the values joined in the order given, as a TPM computes pcrDigest, so they must come in
// ascending PCR order. Eight 32-byte values make 256 bytes of input and one 32-byte digest.
std::vector<std::uint8_t> expected_pcr_digest(std::span<const std::vector<std::uint8_t>> pcr_values) {
    std::vector<std::uint8_t> all;
    for (const auto& value : pcr_values) {
        all.insert(all.end(), value.begin(), value.end());
    }
    std::vector<std::uint8_t> digest(32);
    unsigned int length = 0;
    EVP_Digest(all.data(), all.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace tavek::host
