// SPDX-License-Identifier: Apache-2.0
#include "backend/transport/raw_commands.hpp"

#include <tss2/tss2_mu.h>

namespace tavek::raw {
namespace {

// Each field fits: the arrays are sized for exactly these commands, so
// every step succeeds and only the last offset needs to be looked at.
template <std::size_t N>
class Builder {
public:
    // Writes the ten-byte header: two bytes of tag, four of size, four of command code. The size
    // field is N itself, so the array type chosen by the caller fixes it: a HandleCommand always
    // announces 14 bytes. Each call moves `at_` on, so the order of the chained calls is the order
    // on the wire.
    Builder(TPMI_ST_COMMAND_TAG tag, TPM2_CC code) noexcept {
        (void)Tss2_MU_TPM2_ST_Marshal(tag, out_.data(), N, &at_);
        (void)Tss2_MU_UINT32_Marshal(static_cast<UINT32>(N), out_.data(), N, &at_);
        (void)Tss2_MU_TPM2_CC_Marshal(code, out_.data(), N, &at_);
    }
    Builder& u32(UINT32 v) noexcept {
        (void)Tss2_MU_UINT32_Marshal(v, out_.data(), N, &at_);
        return *this;
    }
    Builder& auth(const TPMS_AUTH_COMMAND& session) noexcept {
        (void)Tss2_MU_TPMS_AUTH_COMMAND_Marshal(&session, out_.data(), N, &at_);
        return *this;
    }
    std::array<std::uint8_t, N> done() const noexcept { return out_; }

private:
    std::array<std::uint8_t, N> out_{};
    std::size_t at_ = 0;
};

}  // namespace

GetCapabilityCommand get_capability(TPM2_CAP capability, std::uint32_t property, std::uint32_t count) noexcept {
    return Builder<std::tuple_size_v<GetCapabilityCommand>>(TPM2_ST_NO_SESSIONS, TPM2_CC_GetCapability)
        .u32(capability)
        .u32(property)
        .u32(count)
        .done();
}

GetCapabilityCommand get_handles(TPM2_HANDLE first) noexcept {
    return get_capability(TPM2_CAP_HANDLES, first, static_cast<std::uint32_t>(TPM2_MAX_CAP_HANDLES));
}

HandleCommand read_public(TPM2_HANDLE object) noexcept {
    return Builder<std::tuple_size_v<HandleCommand>>(TPM2_ST_NO_SESSIONS, TPM2_CC_ReadPublic).u32(object).done();
}

HandleCommand flush_context(TPM2_HANDLE handle) noexcept {
    return Builder<std::tuple_size_v<HandleCommand>>(TPM2_ST_NO_SESSIONS, TPM2_CC_FlushContext).u32(handle).done();
}

LockoutResetCommand lockout_reset() noexcept {
    // Value-initialising leaves the nonce and the password empty, so the session marshals to 4
    // (handle) + 2 (nonce size) + 1 (attributes) + 2 (password size) = 9 bytes. That is the 9
    // written before it and the last term of LockoutResetCommand; a non-empty password would have
    // to change both.
    TPMS_AUTH_COMMAND password{};
    password.sessionHandle = TPM2_RH_PW;
    password.sessionAttributes = TPMA_SESSION_CONTINUESESSION;
    return Builder<std::tuple_size_v<LockoutResetCommand>>(TPM2_ST_SESSIONS, TPM2_CC_DictionaryAttackLockReset)
        .u32(TPM2_RH_LOCKOUT)
        .u32(9)  // the size of the one session that follows
        .auth(password)
        .done();
}

std::optional<TPM2_RC> answer_code(std::span<const std::uint8_t> answer) noexcept {
    if (answer.size() < header_size) {
        return std::nullopt;  // before the unmarshalling, which would log it
    }
    std::size_t at = 0;
    TPM2_ST tag = 0;
    UINT32 size = 0;
    TPM2_RC rc = 0;
    // `at` passes 2, 6 and 10 as the fields are read, and the length is compared last: a 12-byte
    // answer whose size field says 10 gives none. A refusal by the TPM still gives a value, its
    // non-zero code, so callers must test both.
    if (Tss2_MU_TPM2_ST_Unmarshal(answer.data(), answer.size(), &at, &tag) != TSS2_RC_SUCCESS ||
        Tss2_MU_UINT32_Unmarshal(answer.data(), answer.size(), &at, &size) != TSS2_RC_SUCCESS ||
        Tss2_MU_UINT32_Unmarshal(answer.data(), answer.size(), &at, &rc) != TSS2_RC_SUCCESS || size != answer.size()) {
        return std::nullopt;
    }
    return rc;
}

// Does not look at the response code, so the caller checks answer_code first. Trailing bytes do
// not change the returned code, they only leave `whole` false; a caller that needs an exact answer
// must test `whole` too.
TSS2_RC unmarshal_capability(std::span<const std::uint8_t> answer, Capability& out) noexcept {
    std::size_t at = header_size;
    TSS2_RC rc = Tss2_MU_BYTE_Unmarshal(answer.data(), answer.size(), &at, &out.more);
    if (rc == TSS2_RC_SUCCESS) {
        rc = Tss2_MU_TPMS_CAPABILITY_DATA_Unmarshal(answer.data(), answer.size(), &at, &out.data);
    }
    out.whole = rc == TSS2_RC_SUCCESS && at == answer.size();
    return rc;
}

// The && chain reads the fields in wire order and stops at the first that fails, so after false
// `out` may be partly filled and must not be used.
bool unmarshal_read_public(std::span<const std::uint8_t> answer, PublicArea& out) noexcept {
    std::size_t at = header_size;
    return Tss2_MU_TPM2B_PUBLIC_Unmarshal(answer.data(), answer.size(), &at, &out.area) == TSS2_RC_SUCCESS &&
           Tss2_MU_TPM2B_NAME_Unmarshal(answer.data(), answer.size(), &at, &out.name) == TSS2_RC_SUCCESS &&
           Tss2_MU_TPM2B_NAME_Unmarshal(answer.data(), answer.size(), &at, &out.qualified) == TSS2_RC_SUCCESS &&
           at == answer.size();
}

}  // namespace tavek::raw
