// SPDX-License-Identifier: Apache-2.0
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_METHOD: the one way to fix what RAND_bytes returns
#include "operations.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "backend/object_blob.hpp"
#include "tavek_tpm_plugin.h"

namespace tavek::fuzz {
namespace {

// Offers the plug-in's exported calls as table entries with one signature, so a fuzz input can
// pick a call by index and have its result checked for shape. parse_input splits the raw bytes
// into index, blob and transcript; the entry's call takes the blob, and its well_shaped judges the
// result. make_input writes the same layout up to the transcript, which its caller appends. Every
// fixed_bytes call advances the shared random_state, so restart_randomness must run before each
// operation that is to see the same bytes again.
std::uint64_t random_state = 0;

// One 64-bit xorshift step per byte, giving out bits 32 to 39 of the state. A zero state would
// stay zero and yield only zero bytes, so the generator needs a nonzero seed.
int fixed_bytes(unsigned char* buffer, int count) {
    for (int i = 0; i < count; ++i) {
        random_state ^= random_state << 13;
        random_state ^= random_state >> 7;
        random_state ^= random_state << 17;
        buffer[i] = static_cast<unsigned char>(random_state >> 32);
    }
    return 1;
}

int fixed_status() { return 1; }

// Both byte-producing slots share one generator, so either route draws from the same sequence. The
// null slots are seed, cleanup and add: outside entropy cannot disturb the state.
const RAND_METHOD fixed_method = {nullptr, fixed_bytes, nullptr, nullptr, fixed_bytes, fixed_status};

// An empty span may hold a null pointer; this pairs length 0 with a valid address instead.
const std::uint8_t* data_or_empty(std::span<const std::uint8_t> bytes) {
    static const std::uint8_t empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

bool is_blob(std::span<const std::uint8_t> result, BlobKind kind) {
    return decode_object_blob(result, kind).has_value();
}

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Four length-prefixed fields and nothing more: the attestation, a 64-byte
// signature, the one-byte PCR mask 0xFF, and a 65-byte SEC1 point.
bool is_quote_result(std::span<const std::uint8_t> result) {
    std::array<std::span<const std::uint8_t>, 4> fields;
    std::size_t at = 0;
    for (auto& field : fields) {
        // Here `at` never exceeds the size, so the subtraction cannot wrap. Both checks compare
        // with what remains rather than adding an unchecked length to `at`.
        if (result.size() - at < 4) {
            return false;
        }
        const std::uint32_t length = le32(result.data() + at);
        at += 4;
        if (result.size() - at < length) {
            return false;
        }
        field = result.subspan(at, length);
        at += length;
    }
    // The attestation's length is free, the others are fixed: with 100 bytes of attestation the
    // whole result is 16 + 100 + 64 + 1 + 65 = 246 bytes.
    return at == result.size() && fields[1].size() == 64 && fields[2].size() == 1 && fields[2][0] == 0xFF &&
           fields[3].size() == 65 && fields[3][0] == 0x04;
}

// The calls pass sizeof, which counts the terminating zero: this secret goes in as 14 bytes, not
// 13.
constexpr std::uint8_t secret[] = "fuzzed secret";
constexpr std::uint8_t message[] = "fuzzed message";
constexpr std::uint8_t nonce[] = "fuzzed nonce";

// An entry's position is the operation byte of an input, so reordering changes what saved inputs
// run. An entry must also follow the one its blob_from names, because the recorder runs the table
// in order and reuses earlier results.
const Operation table[] = {
    {"available", nullptr,
     [](std::span<const std::uint8_t>, std::uint8_t** out, std::size_t* len) {
         const std::int32_t found = tavek_tpm_available();
         *out = nullptr;
         *len = static_cast<std::size_t>(found);
         // The fuzzer accepts only 0 and -1 as status, so -2 makes it abort on an availability
         // that is neither 0 nor 1.
         return found == 1 || found == 0 ? 0 : -2;
     },
     [](std::span<const std::uint8_t>) { return true; }},
    {"seal", nullptr,
     [](std::span<const std::uint8_t>, std::uint8_t** out, std::size_t* len) {
         return tavek_tpm_seal(secret, sizeof secret, out, len);
     },
     [](std::span<const std::uint8_t> result) { return is_blob(result, BlobKind::Sealed); }},
    {"unseal", "seal",
     [](std::span<const std::uint8_t> blob, std::uint8_t** out, std::size_t* len) {
         return tavek_tpm_unseal(data_or_empty(blob), blob.size(), out, len);
     },
     [](std::span<const std::uint8_t> result) { return result.size() <= 256; }},
    {"signer_create", nullptr,
     [](std::span<const std::uint8_t>, std::uint8_t** out, std::size_t* len) {
         return tavek_tpm_signer_create(out, len);
     },
     [](std::span<const std::uint8_t> result) { return is_blob(result, BlobKind::Signer); }},
    {"signer_public", "signer_create",
     [](std::span<const std::uint8_t> blob, std::uint8_t** out, std::size_t* len) {
         return tavek_tpm_signer_public(data_or_empty(blob), blob.size(), out, len);
     },
     [](std::span<const std::uint8_t> result) { return result.size() == 65 && result[0] == 0x04; }},
    {"signer_sign", "signer_create",
     [](std::span<const std::uint8_t> blob, std::uint8_t** out, std::size_t* len) {
         return tavek_tpm_signer_sign(data_or_empty(blob), blob.size(), message, sizeof message, out, len);
     },
     [](std::span<const std::uint8_t> result) { return result.size() == 64; }},
    {"ak_create", nullptr,
     [](std::span<const std::uint8_t>, std::uint8_t** out, std::size_t* len) { return tavek_tpm_ak_create(out, len); },
     [](std::span<const std::uint8_t> result) { return is_blob(result, BlobKind::Signer); }},
    {"quote", "ak_create",
     [](std::span<const std::uint8_t> blob, std::uint8_t** out, std::size_t* len) {
         return tavek_tpm_quote(data_or_empty(blob), blob.size(), nonce, sizeof nonce, out, len);
     },
     is_quote_result},
    {"ek_certificate", nullptr,
     [](std::span<const std::uint8_t>, std::uint8_t** out, std::size_t* len) {
         return tavek_tpm_ek_certificate(out, len);
     },
     [](std::span<const std::uint8_t>) { return true; }},
};

}  // namespace

std::span<const Operation> operations() { return table; }

void restart_randomness() {
    random_state = 0x9e3779b97f4a7c15ULL;
    // OpenSSL keeps this pointer, so the method table needs static storage.
    RAND_set_rand_method(&fixed_method);
}

Input parse_input(std::span<const std::uint8_t> bytes) {
    Input in;
    // Too short for the three header bytes: the defaults run operation 0 with no blob and no
    // transcript.
    if (bytes.size() < 3) {
        return in;
    }
    in.operation = static_cast<std::uint8_t>(bytes[0] % std::size(table));
    // A big-endian length, cut to what is there: a 10-byte input claiming 256 gets a 7-byte blob
    // and an empty transcript.
    const std::size_t blob_size = std::min<std::size_t>(bytes[1] << 8 | bytes[2], bytes.size() - 3);
    in.blob.assign(bytes.begin() + 3, bytes.begin() + 3 + static_cast<std::ptrdiff_t>(blob_size));
    // A view, unlike the copied blob, so the input bytes must stay alive until the transcript is
    // parsed.
    in.transcript = bytes.subspan(3 + blob_size);
    return in;
}

// The length field has two bytes, so a blob may have at most 65535. A 300-byte blob is written as
// 0x01, 0x2C.
std::vector<std::uint8_t> make_input(std::uint8_t operation, std::span<const std::uint8_t> blob) {
    std::vector<std::uint8_t> out = {operation, static_cast<std::uint8_t>(blob.size() >> 8),
                                     static_cast<std::uint8_t>(blob.size())};
    out.insert(out.end(), blob.begin(), blob.end());
    return out;
}

}  // namespace tavek::fuzz
