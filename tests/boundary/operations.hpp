// SPDX-License-Identifier: Apache-2.0
#pragma once
// The eight data operations behind one signature, so a test can run the
// same case over every operation that takes a blob or an input.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "backend/object_blob.hpp"

namespace tavek::testing {

using Invoke = std::int32_t (*)(const std::uint8_t* blob, std::size_t blob_len, const std::uint8_t* input,
                                std::size_t input_len, std::uint8_t** out_ptr, std::size_t* out_len);

struct Operation {
    const char* name;  // the exported function's name
    bool takes_blob;
    bool takes_input;  // data, msg or nonce
    BlobKind kind;     // which words its blob parser uses
    Invoke invoke;     // arguments it does not take are ignored
};

inline void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

const std::vector<Operation>& all_operations();

// A blob that parses for the operation (empty private part, a public area
// of the matching kind), so the call gets as far as opening the TPM.
std::vector<std::uint8_t> well_formed_blob(const Operation& op);

}  // namespace tavek::testing
