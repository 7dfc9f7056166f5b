// SPDX-License-Identifier: Apache-2.0
#include "wire.hpp"

#include "tpm_commands.hpp"

#include <tss2/tss2_tpm2_types.h>

namespace tavek::swtpm {

std::vector<std::uint8_t> build_command(std::uint16_t tag, std::uint32_t code, std::span<const std::uint8_t> body) {
    Writer w;
    w.u16(tag).u32(static_cast<std::uint32_t>(tpm_header_size + body.size())).u32(code).bytes(body);
    return w.take();
}

std::optional<Header> parse_header(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    auto tag = r.u16();
    auto size = r.u32();
    auto code = r.u32();
    // One check after all three reads is enough, because the reader does not move on a failure and
    // later fields are no shorter than what failed. Input below 10 bytes gives nullopt. The size
    // field is passed on as found, without comparing it to the real length.
    if (!tag || !size || !code) {
        return std::nullopt;
    }
    return Header{*tag, *size, *code};
}

// Gives nullopt only when there is no complete header. Later gaps return the view filled so far,
// and parameters behind an unreadable authorization area are left out because their start is
// unknown.
std::optional<CommandView> parse_command(std::span<const std::uint8_t> bytes) {
    auto header = parse_header(bytes);
    if (!header) {
        return std::nullopt;
    }
    CommandView view{*header, {}, {}, {}, {}, {}, {}, {}, {}};
    Reader r(bytes);
    r.skip(tpm_header_size);

    const CommandInfo* info = find_command(header->code);
    // An unknown code counts as having no handles. For NV_Read, with 2 handles, the authorization
    // size is read at offset 10 + 8 = 18.
    const unsigned handle_count = info ? info->handles : 0;
    for (unsigned i = 0; i < handle_count; ++i) {
        auto h = r.u32();
        if (!h) {
            return view;
        }
        view.handles.push_back(*h);
    }

    if (header->tag == tag_sessions) {
        auto auth_size = r.u32();
        // The length has to be checked before subspan(), which is undefined for a range past the
        // end.
        if (!auth_size || r.left() < *auth_size) {
            return view;
        }
        Reader auth(bytes.subspan(r.pos(), *auth_size));
        // Steps over the whole area at once, using its stated size, so the parameters are found at
        // the right place even if the loop below stops at a malformed session.
        r.skip(*auth_size);
        // A session is a handle, a sized nonce, one attribute byte and a sized HMAC; with both
        // sized fields empty it takes 4 + 2 + 1 + 2 = 9 bytes. Each pass consumes bytes or breaks,
        // so the loop ends.
        while (auth.left() > 0) {
            auto handle = auth.u32();
            // The size is read only if the handle was. With 3 bytes left the handle fails without
            // moving the reader, and an unconditional u16() would take two of those bytes for a
            // nonce size.
            auto nonce_size = handle ? auth.u16() : std::nullopt;
            if (!nonce_size || !auth.skip(*nonce_size)) {
                break;
            }
            auto attributes = auth.u8();
            auto hmac_size = attributes ? auth.u16() : std::nullopt;
            if (!hmac_size || !auth.skip(*hmac_size)) {
                break;
            }
            // Reached only for a complete entry, so a cut-off last session is dropped while those
            // before it stay.
            view.sessions.push_back({*handle, *attributes});
        }
    }

    if (header->code == TPM2_CC_NV_Read) {
        view.nv_size = r.u16();
        if (view.nv_size) {
            view.nv_offset = r.u16();
        }
    }
    if (header->code == TPM2_CC_FlushContext) {
        view.flush_handle = r.u32();
    }
    if (header->code == TPM2_CC_GetCapability) {
        view.capability = r.u32();
        // Each read waits for the one before it, so a set property_count implies that capability
        // and property are set too.
        if (view.capability) {
            view.property = r.u32();
        }
        if (view.property) {
            view.property_count = r.u32();
        }
    }
    return view;
}

// A response does not name its command, so the caller must pass the code of the command it
// answers.
std::optional<ResponseView> parse_response(std::span<const std::uint8_t> bytes, std::uint32_t command_code) {
    auto header = parse_header(bytes);
    if (!header) {
        return std::nullopt;
    }
    ResponseView view{*header, {}};
    const CommandInfo* info = find_command(command_code);
    // The handle is looked for only on success, since a TPM error response is just a header. A
    // success that ends before the handle still yields a view, with handle unset.
    if (header->code == TPM2_RC_SUCCESS && info && info->response_handle) {
        Reader r(bytes);
        r.skip(tpm_header_size);
        view.handle = r.u32();
    }
    return view;
}

std::vector<std::uint8_t> error_response(std::uint32_t response_code) {
    Writer w;
    // For code 0x922 the bytes are 80 01 00 00 00 0a 00 00 09 22.
    w.u16(tag_no_sessions).u32(static_cast<std::uint32_t>(tpm_header_size)).u32(response_code);
    return w.take();
}

}  // namespace tavek::swtpm
