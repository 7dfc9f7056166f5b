// SPDX-License-Identifier: Apache-2.0
#include "ak_blob.hpp"

#include <array>
#include <initializer_list>

#include "backend/object_blob.hpp"

namespace tavek::host {
namespace {

// Takes the public area out of a key blob and turns the area of an acceptable attestation key into
// an uncompressed curve point. blob_public_area splits and unmarshals the bytes;
// attestation_key_point works on such an area, testing type and curve, then the attribute table,
// then the coordinate sizes, before it builds the point. Both return the first fault as text
// instead of throwing, and neither keeps state.
constexpr std::size_t p256_coordinate_size = 32;

struct Requirement {
    TPMA_OBJECT attribute;
    bool set;  // whether the attribute must be set or clear
    const char* unmet;
};

// In the order a reader would name them; the first unmet one is reported.
constexpr std::array requirements = {
    Requirement{TPMA_OBJECT_RESTRICTED, true, "the key is not restricted, so the TPM signs any digest with it"},
    Requirement{TPMA_OBJECT_SIGN_ENCRYPT, true, "the key is not a signing key"},
    Requirement{TPMA_OBJECT_DECRYPT, false, "the key also decrypts, it is not sign-only"},
    Requirement{TPMA_OBJECT_FIXEDTPM, true, "the key is not fixedTPM, it may be copied to another TPM"},
    Requirement{TPMA_OBJECT_FIXEDPARENT, true, "the key is not fixedParent, it may be moved to another parent"},
    Requirement{TPMA_OBJECT_SENSITIVEDATAORIGIN, true,
                "the key is not sensitiveDataOrigin, its private key may come from outside the TPM"},
};

}  // namespace

std::expected<TPMT_PUBLIC, std::string> blob_public_area(std::span<const std::uint8_t> blob) {
    if (blob.empty()) {
        return std::unexpected(std::string("empty"));
    }
    const auto fields = object_blob_fields(blob);
    if (!fields) {
        // Every fault other than TooShort gets the private-part wording, so a value added to
        // BlobFault needs its own branch here.
        return std::unexpected(std::string(fields.error() == BlobFault::TooShort
                                               ? "too short to be a blob"
                                               : "too short: the private part runs past the end"));
    }
    auto area = unmarshal_public_area(fields->public_area);
    if (!area) {
        return std::unexpected(std::string("its public area does not unmarshal as TPMT_PUBLIC"));
    }
    return *area;
}

std::expected<std::vector<std::uint8_t>, std::string> attestation_key_point(const TPMT_PUBLIC& area) {
    // The type is tested first because `parameters` is a union: `eccDetail` has meaning only for
    // an ECC key.
    if (area.type != TPM2_ALG_ECC || area.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256) {
        return std::unexpected(std::string("the key is not an ECC NIST P-256 key"));
    }
    for (const auto& requirement : requirements) {
        // Compares the bit's presence with the wanted state. For the decrypt row `set` is false,
        // so a key with that bit gives true != false and is refused; for the restricted row a
        // missing bit gives false != true.
        if (((area.objectAttributes & requirement.attribute) != 0) != requirement.set) {
            return std::unexpected(std::string(requirement.unmet));
        }
    }
    // Some TPMs drop leading zero bytes of a coordinate; the point is the
    // same number, so it is padded back to 32 bytes as the plug-in does.
    const TPMS_ECC_POINT& point = area.unique.ecc;
    // Must come before the padding below: 32 minus a size of 33 would wrap around in unsigned
    // arithmetic and ask for a huge run of zeros.
    if (point.x.size > p256_coordinate_size || point.y.size > p256_coordinate_size) {
        return std::unexpected(std::string("the public point has a coordinate longer than 32 bytes"));
    }
    std::vector<std::uint8_t> sec1{0x04};
    for (const TPM2B_ECC_PARAMETER* coordinate : {&point.x, &point.y}) {
        // An x of 31 bytes gets one zero in front and a y of 32 bytes gets none, so the result is
        // 1 + 32 + 32 = 65 bytes either way.
        sec1.insert(sec1.end(), p256_coordinate_size - coordinate->size, 0);
        sec1.insert(sec1.end(), coordinate->buffer, coordinate->buffer + coordinate->size);
    }
    return sec1;
}

}  // namespace tavek::host
