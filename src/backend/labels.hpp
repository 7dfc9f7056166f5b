// SPDX-License-Identifier: Apache-2.0
#pragma once
// The stage labels of the plug-in's error texts. A failed step's text is
// its label followed by the cause, so these are also what a reader of the
// texts (the command-line host's hints, the tests) looks for: both sides
// use the names here, and a label is spelt in one place only.
#include <string_view>

namespace tavek::label {

// Opening the TPM: the device node, the TCTI and the ESAPI context.
inline constexpr std::string_view connection = "TPM context: ";
// What follows `connection` when open(2) of the node itself failed:
// "TPM context: cannot open /dev/tpm0: Device or resource busy".
inline constexpr std::string_view cannot_open = "cannot open ";

inline constexpr std::string_view create_primary = "TPM2_CreatePrimary: ";

inline constexpr std::string_view create_seal = "TPM2_Create (seal): ";
inline constexpr std::string_view create_signer = "TPM2_Create (signer): ";
inline constexpr std::string_view create_ak = "TPM2_Create (ak): ";

// The load of a child from a blob; the TPM refuses a blob from another TPM
// here. Every load label starts with `load_any`.
inline constexpr std::string_view load_any = "TPM2_Load (";
inline constexpr std::string_view load_sealed = "TPM2_Load (wrong TPM?): ";
inline constexpr std::string_view load_signer = "TPM2_Load (signer, wrong TPM?): ";
inline constexpr std::string_view load_ak = "TPM2_Load (ak, wrong TPM?): ";

inline constexpr std::string_view unseal = "TPM2_Unseal: ";
inline constexpr std::string_view sign = "TPM2_Sign (signer): ";
inline constexpr std::string_view quote = "TPM2_Quote: ";

// The secret does not fit the sensitive area of a sealed object.
inline constexpr std::string_view seal_sensitive = "seal sensitive: ";

inline constexpr std::string_view marshal_sealed_public = "marshall sealed public: ";
inline constexpr std::string_view marshal_signer_public = "marshall signer public: ";
inline constexpr std::string_view marshal_ak_public = "marshall ak public: ";
inline constexpr std::string_view marshal_attest = "marshall attest: ";

inline constexpr std::string_view read_public_signer = "read_public (signer): ";
inline constexpr std::string_view read_public_ak = "read_public (ak): ";
inline constexpr std::string_view signer_digest = "signer digest: ";
inline constexpr std::string_view qualifying_data = "qualifying data (nonce too long?): ";

inline constexpr std::string_view invalid_nv_index = "invalid NV index: ";
inline constexpr std::string_view ek_nv_index = "EK cert NV index not accessible (not provisioned?): ";
inline constexpr std::string_view ek_nv_read_public = "EK cert NV read public: ";
inline constexpr std::string_view nv_buffer = "TPM2_GetCapability (NV buffer): ";
// Followed by the offset in decimal and ": ".
inline constexpr std::string_view nv_read_at = "NV read at offset ";

}  // namespace tavek::label
