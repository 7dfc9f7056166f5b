// SPDX-License-Identifier: Apache-2.0
#pragma once
// Just enough JSON output for a report: a string literal, escaped as JSON
// requires (quote, backslash, control characters; bytes that are not valid
// UTF-8 become U+FFFD so the document stays valid).
#include <string>
#include <string_view>

namespace tavek::host {

std::string json_string(std::string_view text);

}  // namespace tavek::host
