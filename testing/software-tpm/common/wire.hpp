// SPDX-License-Identifier: Apache-2.0
// Taking TPM 2.0 command and response bytes apart, as far as the wire log
// needs: header, handles, the authorization area's session handles and
// attributes, the NV_Read parameters, the response's handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend/byte_cursor.hpp"

namespace tavek::swtpm {

inline constexpr size_t tpm_header_size = 10;
inline constexpr std::uint16_t tag_no_sessions = 0x8001;
inline constexpr std::uint16_t tag_sessions = 0x8002;

struct Header {
    std::uint16_t tag;
    std::uint32_t size;
    std::uint32_t code;  // command code or response code
};

struct SessionEntry {
    std::uint32_t handle;
    std::uint8_t attributes;
};

struct CommandView {
    Header header;
    std::vector<std::uint32_t> handles;
    std::vector<SessionEntry> sessions;
    std::optional<std::uint16_t> nv_size;
    std::optional<std::uint16_t> nv_offset;
    std::optional<std::uint32_t> flush_handle;  // TPM2_FlushContext: the handle it flushes (a parameter)
    // TPM2_GetCapability: what it asks for.
    std::optional<std::uint32_t> capability, property, property_count;
};

struct ResponseView {
    Header header{};
    std::optional<std::uint32_t> handle;
};

std::optional<Header> parse_header(std::span<const std::uint8_t> bytes);

// Reads what it can; a command that ends early yields the parts before the
// end (a malformed command is still logged, with what could be read).
std::optional<CommandView> parse_command(std::span<const std::uint8_t> bytes);
std::optional<ResponseView> parse_response(std::span<const std::uint8_t> bytes, std::uint32_t command_code);

// A 10-byte response that carries only a response code.
std::vector<std::uint8_t> error_response(std::uint32_t response_code);

// The tree's one reader and writer of bytes: the reader reports running
// out instead of reading past the end; the writer builds what the daemon
// sends itself.
using Reader = tavek::ByteReader;
using Writer = tavek::ByteWriter;

std::vector<std::uint8_t> build_command(std::uint16_t tag, std::uint32_t code, std::span<const std::uint8_t> body);

}  // namespace tavek::swtpm
