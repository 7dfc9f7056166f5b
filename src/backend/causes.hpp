// SPDX-License-Identifier: Apache-2.0
#pragma once
// Fixed causes for conditions the library finds itself while dealing with
// the TPM software stack. They follow a stage label like a response-code text.
#include <string_view>

namespace tavek::cause {

inline constexpr std::string_view bad_size = "parameter provided is of the wrong size";
inline constexpr std::string_view bad_reference = "some of the required parameters were not provided";
inline constexpr std::string_view inconsistent = "the provided parameters have inconsistent values or variants";
inline constexpr std::string_view not_supported = "the provided parameter is not yet supported by the library";
inline constexpr std::string_view bad_value = "the provided parameter is invalid for that type.";
inline constexpr std::string_view bad_tpm_value = "the TPM returned an invalid value.";
inline constexpr std::string_view missing_session = "Missing authorization session";
inline constexpr std::string_view bad_handle_state = "Invalid handle state";
inline constexpr std::string_view internal = "internal error in the TPM plug-in";
// On /dev/tpm0 the list of what other programs left loaded could not be read.
inline constexpr std::string_view handle_list_unreadable = "cannot read the TPM's list of loaded handles";

}  // namespace tavek::cause
