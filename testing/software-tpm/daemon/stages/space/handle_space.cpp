// SPDX-License-Identifier: Apache-2.0
#include "handle_space.hpp"

#include "stages/tpm/swtpm_link.hpp"
#include "wire.hpp"

#include <tss2/tss2_tpm2_types.h>

#include "backend/transport/raw_commands.hpp"

#include <algorithm>
#include <cerrno>

namespace tavek::swtpm {
namespace {

constexpr std::uint32_t type_of(std::uint32_t handle) { return handle & 0xff000000u; }
constexpr std::uint32_t type_bits(std::uint32_t type) { return type << 24; }
constexpr bool is_object(std::uint32_t handle) { return type_of(handle) == type_bits(TPM2_HT_TRANSIENT); }
constexpr bool is_session(std::uint32_t handle) {
    return type_of(handle) == type_bits(TPM2_HT_HMAC_SESSION) || type_of(handle) == type_bits(TPM2_HT_POLICY_SESSION);
}

std::uint32_t get32(std::span<const std::uint8_t> b, size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void put32(std::span<std::uint8_t> b, size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

// An answer as the link gives it or as send() passes it on.
std::uint32_t code_of(const auto& answer) {
    auto header = answer ? parse_header(*answer) : std::nullopt;
    return header ? header->code : TPM2_RC_FAILURE;
}

// A format-one code without its handle, session or parameter number.
std::uint32_t without_number(std::uint32_t rc) { return (rc & TPM2_RC_FMT1) ? rc & 0xbfu : rc; }

// A saved context that no longer exists on the TPM: the session was flushed
// or saved elsewhere, or its sequence no longer matches.
bool context_gone(std::uint32_t rc) { return without_number(rc) == TPM2_RC_HANDLE || rc == (TPM2_RC_REFERENCE_H0); }

}  // namespace

bool ResourceManager::read_commands() {
    std::vector<std::pair<std::uint32_t, CommandShape>> list;
    std::uint32_t next = TPM2_CC_FIRST;
    for (;;) {
        auto response =
            tpm_.transact(raw::get_capability(TPM2_CAP_COMMANDS, next, static_cast<std::uint32_t>(TPM2_MAX_CAP_CC)));
        if (code_of(response) != TPM2_RC_SUCCESS) {
            return false;
        }
        raw::Capability listed;
        if (raw::unmarshal_capability(*response, listed) != TSS2_RC_SUCCESS ||
            listed.data.capability != TPM2_CAP_COMMANDS) {
            return false;
        }
        const TPML_CCA& commands = listed.data.data.command;
        for (std::uint32_t i = 0; i < commands.count; ++i) {
            const TPMA_CC a = commands.commandAttributes[i];
            const std::uint32_t code = (a & TPMA_CC_COMMANDINDEX_MASK) | ((a & TPMA_CC_V) ? 0x20000000u : 0);
            CommandShape shape{(a & TPMA_CC_CHANDLES_MASK) >> TPMA_CC_CHANDLES_SHIFT, (a & TPMA_CC_RHANDLE) != 0};
            // The handle these two act on is a parameter, but it is the
            // client's handle all the same.
            if (code == TPM2_CC_ContextSave || code == TPM2_CC_FlushContext) {
                shape.handles = 1;
            }
            list.emplace_back(code, shape);
        }
        if (!listed.more || commands.count == 0) {
            break;
        }
        next = (commands.commandAttributes[commands.count - 1] & TPMA_CC_COMMANDINDEX_MASK) + 1;
    }
    commands_ = std::move(list);
    return true;
}

std::optional<CommandShape> ResourceManager::shape(std::uint32_t command_code) {
    if (!commands_ && !read_commands()) {
        return std::nullopt;
    }
    for (const auto& [code, shape] : *commands_) {
        if (code == command_code) {
            return shape;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> ResourceManager::send(std::uint32_t code, std::span<const std::uint8_t> body,
                                                               std::uint32_t handle, std::vector<Swap>& swaps) {
    swaps.push_back({code, handle});
    auto answer = tpm_.transact(build_command(tag_no_sessions, code, body));
    if (!answer) {
        return std::nullopt;
    }
    return std::move(*answer);
}

void ResourceManager::flush(std::uint32_t handle, std::vector<Swap>& swaps) {
    Writer body;
    body.u32(handle);
    (void)send(TPM2_CC_FlushContext, body.take(), handle, swaps);
}

void ResourceManager::flush_loaded(std::vector<Swap>& swaps) {
    for (std::uint32_t& h : work_.objects) {
        if (h != 0) {
            flush(h, swaps);
            h = 0;
        }
    }
    for (std::uint32_t h : work_.space.sessions) {
        if (h != 0) {
            flush(h, swaps);
        }
    }
}

int ResourceManager::load(std::vector<Swap>& swaps) {
    for (size_t i = 0; i < HandleSpace::slots; ++i) {
        const std::vector<std::uint8_t>& context = work_.space.objects[i];
        if (context.empty()) {
            continue;
        }
        auto answer = send(TPM2_CC_ContextLoad, context, 0, swaps);
        const std::uint32_t rc = code_of(answer);
        if (rc != TPM2_RC_SUCCESS) {
            return context_gone(rc) ? ENOENT : EFAULT;
        }
        if (answer->size() < tpm_header_size + 4) {
            return EFAULT;
        }
        work_.objects[i] = get32(*answer, tpm_header_size);
        swaps.back().handle = work_.objects[i];
    }
    for (size_t i = 0; i < HandleSpace::slots; ++i) {
        std::uint32_t& session = work_.space.sessions[i];
        if (session == 0) {
            continue;
        }
        auto answer = send(TPM2_CC_ContextLoad, work_.space.session_contexts[i], session, swaps);
        const std::uint32_t rc = code_of(answer);
        if (context_gone(rc)) {
            session = 0;
            work_.space.session_contexts[i].clear();
            continue;
        }
        if (rc != TPM2_RC_SUCCESS || answer->size() < tpm_header_size + 4 ||
            get32(*answer, tpm_header_size) != session) {
            return EFAULT;
        }
    }
    return 0;
}

ResourceManager::Prepared ResourceManager::prepare(HandleSpace& space, std::span<const std::uint8_t> command,
                                                   CommandShape shape, std::vector<Swap>& swaps) {
    Prepared out;
    if (command.size() < tpm_header_size + 4 * size_t{shape.handles}) {
        out.refusal = EINVAL;
        return out;
    }
    work_ = Loaded{space, {}};
    out.refusal = load(swaps);
    if (out.refusal == 0) {
        out.command.assign(command.begin(), command.end());
        for (unsigned i = 0; i < shape.handles && out.refusal == 0; ++i) {
            const size_t at = tpm_header_size + 4 * size_t{i};
            const std::uint32_t handle = get32(out.command, at);
            if (!is_object(handle)) {
                continue;
            }
            const std::uint32_t slot = first_virtual_handle - handle;
            if (handle > first_virtual_handle || slot >= HandleSpace::slots || work_.objects[slot] == 0) {
                out.refusal = EINVAL;  // not a handle of this space
            } else {
                put32(out.command, at, work_.objects[slot]);
            }
        }
    }
    if (out.refusal != 0) {
        flush_loaded(swaps);
    }
    return out;
}

int ResourceManager::map_answer_handle(std::uint32_t command_code, CommandShape shape,
                                       std::vector<std::uint8_t>& answer, std::vector<Swap>& swaps) {
    auto header = parse_header(answer);
    if (!header || header->code != TPM2_RC_SUCCESS) {
        return 0;
    }
    if (shape.response_handle && answer.size() >= tpm_header_size + 4) {
        const std::uint32_t handle = get32(answer, tpm_header_size);
        if (is_object(handle)) {
            auto free = std::find(work_.objects.begin(), work_.objects.end(), 0u);
            if (free == work_.objects.end()) {
                flush(handle, swaps);
                return ENOMEM;  // the space is full
            }
            *free = handle;
            put32(answer, tpm_header_size,
                  first_virtual_handle - static_cast<std::uint32_t>(free - work_.objects.begin()));
        } else if (is_session(handle)) {
            auto free = std::find(work_.space.sessions.begin(), work_.space.sessions.end(), 0u);
            if (free == work_.space.sessions.end()) {
                flush(handle, swaps);
                return ENOMEM;
            }
            *free = handle;
        }
    }
    // The handles the TPM lists: of its objects only the space's own, by
    // their virtual handles.
    if (command_code != TPM2_CC_GetCapability) {
        return 0;
    }
    constexpr size_t list_at = tpm_header_size + 1 + 4 + 4;  // moreData, capability, count
    if (answer.size() < list_at) {
        return EFAULT;
    }
    if (get32(answer, tpm_header_size + 1) != TPM2_CAP_HANDLES) {
        return 0;
    }
    const std::uint32_t count = get32(answer, tpm_header_size + 5);
    if (count > (answer.size() - list_at) / 4 || answer.size() != list_at + 4 * size_t{count}) {
        return EFAULT;
    }
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t handle = get32(answer, list_at + 4 * size_t{i});
        if (is_object(handle)) {
            auto it = std::find(work_.objects.begin(), work_.objects.end(), handle);
            if (it == work_.objects.end()) {
                continue;
            }
            handle = first_virtual_handle - static_cast<std::uint32_t>(it - work_.objects.begin());
        }
        put32(answer, list_at + 4 * size_t{kept++}, handle);
    }
    answer.resize(list_at + 4 * size_t{kept});
    put32(answer, 2, static_cast<std::uint32_t>(answer.size()));
    put32(answer, tpm_header_size + 5, kept);
    return 0;
}

int ResourceManager::save(std::vector<Swap>& swaps) {
    size_t object_bytes = 0;
    for (size_t i = 0; i < HandleSpace::slots; ++i) {
        const std::uint32_t handle = work_.objects[i];
        if (handle == 0) {
            continue;
        }
        Writer body;
        body.u32(handle);
        auto answer = send(TPM2_CC_ContextSave, body.take(), handle, swaps);
        const std::uint32_t rc = code_of(answer);
        if (rc == TPM2_RC_REFERENCE_H0) {
            // The command flushed it.
            work_.objects[i] = 0;
            work_.space.objects[i].clear();
            continue;
        }
        if (rc != TPM2_RC_SUCCESS) {
            return EFAULT;
        }
        object_bytes += answer->size() - tpm_header_size;
        if (object_bytes > HandleSpace::context_bytes) {
            return ENOMEM;
        }
        work_.space.objects[i].assign(answer->begin() + tpm_header_size, answer->end());
        flush(handle, swaps);
        work_.objects[i] = 0;
    }
    size_t session_bytes = 0;
    for (size_t i = 0; i < HandleSpace::slots; ++i) {
        std::uint32_t& session = work_.space.sessions[i];
        if (session == 0) {
            continue;
        }
        Writer body;
        body.u32(session);
        auto answer = send(TPM2_CC_ContextSave, body.take(), session, swaps);
        const std::uint32_t rc = code_of(answer);
        if (context_gone(rc)) {
            // Flushed, ended, or saved by the client: no longer the space's.
            session = 0;
            work_.space.session_contexts[i].clear();
            continue;
        }
        if (rc != TPM2_RC_SUCCESS) {
            return EFAULT;
        }
        session_bytes += answer->size() - tpm_header_size;
        if (session_bytes > HandleSpace::context_bytes) {
            return ENOMEM;
        }
        work_.space.session_contexts[i].assign(answer->begin() + tpm_header_size, answer->end());
    }
    return 0;
}

int ResourceManager::commit(HandleSpace& space, std::uint32_t command_code, CommandShape shape,
                            std::vector<std::uint8_t>* answer, std::vector<Swap>& swaps) {
    int refusal = answer ? map_answer_handle(command_code, shape, *answer, swaps) : 0;
    if (refusal == 0) {
        refusal = save(swaps);
    }
    if (refusal != 0) {
        flush_loaded(swaps);
        return refusal;
    }
    space = std::move(work_.space);
    return 0;
}

void ResourceManager::abandon() {
    std::vector<Swap> swaps;
    flush_loaded(swaps);
}

void ResourceManager::release(HandleSpace& space) {
    std::vector<Swap> swaps;
    for (std::uint32_t& session : space.sessions) {
        if (session != 0) {
            flush(session, swaps);
            session = 0;
        }
    }
    space.objects = {};
    space.session_contexts = {};
}

}  // namespace tavek::swtpm
