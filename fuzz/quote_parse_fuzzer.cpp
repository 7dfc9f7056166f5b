// SPDX-License-Identifier: Apache-2.0
// Any byte string handed to the host's quote parser: it reads only inside
// the bytes, and the fields it accepts lie inside them with the sizes the
// format fixes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "formats/quote_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t* copy = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) {
        std::memcpy(copy, data, size);
    }
    std::span<const std::uint8_t> bytes(copy, size);
    auto fields = tavek::host::parse_quote(bytes);
    if (fields) {
        auto inside = [&](std::span<const std::uint8_t> field) {
            return field.empty() || (field.data() >= copy && field.data() + field.size() <= copy + size);
        };
        if (!inside(fields->attest) || !inside(fields->signature) || !inside(fields->public_key) ||
            fields->signature.size() != tavek::host::quote_signature_size ||
            fields->public_key.size() != tavek::host::quote_public_key_size) {
            std::abort();
        }
    } else if (fields.error().empty()) {
        std::abort();
    }
    std::free(copy);
    return 0;
}
