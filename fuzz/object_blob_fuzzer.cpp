// SPDX-License-Identifier: Apache-2.0
// Any byte string handed to the blob decoder: it must read only inside the
// bytes, and a blob it accepts must round-trip through the encoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "backend/object_blob.hpp"

using namespace tavek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so any read past the end is caught.
    std::uint8_t* copy = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) {
        std::memcpy(copy, data, size);
    }
    std::span<const std::uint8_t> blob(copy, size);
    for (BlobKind kind : {BlobKind::Sealed, BlobKind::Signer}) {
        Result<ObjectBlob> decoded = decode_object_blob(blob, kind);
        if (!decoded) {
            continue;
        }
        Result<HeapBuffer> marshalled = marshal_public_area(decoded->public_area);
        if (!marshalled) {
            std::abort();  // a public area the decoder accepted must marshal again
        }
        Result<HeapBuffer> again = encode_object_blob(decoded->private_part.bytes(), marshalled->bytes());
        if (!again || again->size() > size || std::memcmp(again->data(), copy, again->size()) != 0) {
            std::abort();  // re-encoding gives the blob's own leading bytes
        }
    }
    std::free(copy);
    return 0;
}
