// SPDX-License-Identifier: Apache-2.0
#include "nv_buffer.hpp"

#include "control/control_text.hpp"
#include "tpm_commands.hpp"
#include "wire.hpp"

#include <tss2/tss2_tpm2_types.h>

namespace tavek::swtpm {
namespace {

// Where the parameters of a command start (after its handles and, for a
// command with sessions, the authorization area); nullopt if it is cut short.
std::optional<size_t> parameter_offset(std::span<const std::uint8_t> command) {
    auto header = parse_header(command);
    if (!header) {
        return std::nullopt;
    }
    const CommandInfo* info = find_command(header->code);
    Reader r(command);
    r.skip(tpm_header_size);
    if (!r.skip(size_t{4} * (info ? info->handles : 0))) {
        return std::nullopt;
    }
    if (header->tag == tag_sessions) {
        auto auth_size = r.u32();
        if (!auth_size || !r.skip(*auth_size)) {
            return std::nullopt;
        }
    }
    return r.pos();
}

void put_u32(std::vector<std::uint8_t>& bytes, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
}

// The TPM-property entries of a successful TPM2_GetCapability response
// without sessions: offset of the count, then of each (property, value).
struct PropertyList {
    size_t count_at;
    std::vector<size_t> entries;
};

std::optional<PropertyList> property_list(std::span<const std::uint8_t> response) {
    auto header = parse_header(response);
    if (!header || header->code != TPM2_RC_SUCCESS || header->tag != tag_no_sessions) {
        return std::nullopt;
    }
    Reader r(response);
    r.skip(tpm_header_size);
    auto more = r.u8();
    auto capability = r.u32();
    if (!more || !capability || *capability != TPM2_CAP_TPM_PROPERTIES) {
        return std::nullopt;
    }
    PropertyList list{r.pos(), {}};
    auto count = r.u32();
    if (!count || r.left() < 8ull * *count) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < *count; ++i) {
        list.entries.push_back(r.pos());
        r.skip(8);
    }
    return list;
}

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, size_t at) {
    Reader r(bytes.subspan(at));
    return r.u32().value_or(0);
}

bool is_nv_buffer_query(std::span<const std::uint8_t> command) {
    auto header = parse_header(command);
    auto params = parameter_offset(command);
    if (!header || header->code != TPM2_CC_GetCapability || !params) {
        return false;
    }
    Reader r(command.subspan(*params));
    auto capability = r.u32();
    auto property = r.u32();
    return capability && property && *capability == TPM2_CAP_TPM_PROPERTIES && *property <= property_nv_buffer_max;
}

}  // namespace

bool NvBufferProfile::parse(std::string_view text, std::string& error) {
    *this = {};
    if (text == "missing") {
        answer = Answer::missing;
    } else if (text == "query-fails") {
        answer = Answer::query_fails;
    } else if (text == "wrong-capability") {
        answer = Answer::wrong_capability;
    } else if (text == "zero") {
        answer = Answer::value;
        value = 0;
    } else if (auto n = parse_number(text); n && *n >= 1 && *n <= 0xffff) {
        answer = Answer::value;
        value = static_cast<std::uint32_t>(*n);
        read_limit = value;
    } else {
        error =
            "NV buffer: expected a size of 1..65535, 'zero', 'missing', 'query-fails' or 'wrong-capability', not '" +
            std::string(text) + "'";
        return false;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> NvBufferProfile::refuse(std::span<const std::uint8_t> command) const {
    if (!read_limit) {
        return std::nullopt;
    }
    auto view = parse_command(command);
    if (!view || view->header.code != TPM2_CC_NV_Read || !view->nv_size) {
        return std::nullopt;
    }
    if (*view->nv_size <= *read_limit) {
        return std::nullopt;
    }
    return error_response(nv_read_too_large);
}

std::vector<std::uint8_t> NvBufferProfile::rewrite_command(std::span<const std::uint8_t> command) const {
    std::vector<std::uint8_t> bytes(command.begin(), command.end());
    if (answer != Answer::missing || !is_nv_buffer_query(command)) {
        return bytes;
    }
    // A TPM without the property answers a query that starts at it with
    // the next one it has: TPM_PT_PERMANENT.
    const size_t property_at = *parameter_offset(command) + 4;
    if (u32_at(command, property_at) == property_nv_buffer_max) {
        put_u32(bytes, property_at, property_permanent);
    }
    return bytes;
}

void NvBufferProfile::rewrite_response(std::span<const std::uint8_t> command,
                                       std::vector<std::uint8_t>& response) const {
    if (answer == Answer::tpm || !is_nv_buffer_query(command)) {
        return;
    }
    auto list = property_list(response);
    if (!list) {
        return;
    }
    for (size_t i = 0; i < list->entries.size(); ++i) {
        const size_t at = list->entries[i];
        if (answer == Answer::missing && u32_at(response, at) == property_permanent) {
            put_u32(response, at + 4, old_tpm_permanent);
            continue;
        }
        if (u32_at(response, at) != property_nv_buffer_max) {
            continue;
        }
        switch (answer) {
            case Answer::value: put_u32(response, at + 4, value); break;
            case Answer::query_fails: response = error_response(capability_refused); return;
            case Answer::wrong_capability:
                // The same bytes read as a list of handles: two for each
                // (property, value) entry.
                put_u32(response, at + 4, wrong_capability_value);
                put_u32(response, list->count_at - 4, TPM2_CAP_HANDLES);
                put_u32(response, list->count_at, static_cast<std::uint32_t>(2 * list->entries.size()));
                return;
            case Answer::missing: {
                // Drop the entry: one fewer in the count and in the size.
                response.erase(response.begin() + static_cast<std::ptrdiff_t>(at),
                               response.begin() + static_cast<std::ptrdiff_t>(at + 8));
                put_u32(response, list->count_at, static_cast<std::uint32_t>(list->entries.size() - 1));
                put_u32(response, 2, static_cast<std::uint32_t>(response.size()));
                return;
            }
            case Answer::tpm: return;
        }
    }
}

}  // namespace tavek::swtpm
