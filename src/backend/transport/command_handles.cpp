// SPDX-License-Identifier: Apache-2.0
#include "backend/transport/command_handles.hpp"

#include <algorithm>
#include <array>
#include <tss2/tss2_tpm2_types.h>
#include <utility>

namespace tavek {
namespace {

// The handles of each command's handle area, authorized or not, as the
// TPM 2.0 Library's command tables list them. FlushContext, ContextLoad
// and LoadExternal carry their handles as parameters and have none here.
constexpr std::array<std::pair<std::uint32_t, std::uint8_t>, 125> handle_counts = {{
    {TPM2_CC_NV_UndefineSpaceSpecial, 2},
    {TPM2_CC_EvictControl, 2},
    {TPM2_CC_HierarchyControl, 1},
    {TPM2_CC_NV_UndefineSpace, 2},
    {TPM2_CC_ChangeEPS, 1},
    {TPM2_CC_ChangePPS, 1},
    {TPM2_CC_Clear, 1},
    {TPM2_CC_ClearControl, 1},
    {TPM2_CC_ClockSet, 1},
    {TPM2_CC_HierarchyChangeAuth, 1},
    {TPM2_CC_NV_DefineSpace, 1},
    {TPM2_CC_PCR_Allocate, 1},
    {TPM2_CC_PCR_SetAuthPolicy, 1},
    {TPM2_CC_PP_Commands, 1},
    {TPM2_CC_SetPrimaryPolicy, 1},
    {TPM2_CC_FieldUpgradeStart, 2},
    {TPM2_CC_ClockRateAdjust, 1},
    {TPM2_CC_CreatePrimary, 1},
    {TPM2_CC_NV_GlobalWriteLock, 1},
    {TPM2_CC_GetCommandAuditDigest, 2},
    {TPM2_CC_NV_Increment, 2},
    {TPM2_CC_NV_SetBits, 2},
    {TPM2_CC_NV_Extend, 2},
    {TPM2_CC_NV_Write, 2},
    {TPM2_CC_NV_WriteLock, 2},
    {TPM2_CC_DictionaryAttackLockReset, 1},
    {TPM2_CC_DictionaryAttackParameters, 1},
    {TPM2_CC_NV_ChangeAuth, 1},
    {TPM2_CC_PCR_Event, 1},
    {TPM2_CC_PCR_Reset, 1},
    {TPM2_CC_SequenceComplete, 1},
    {TPM2_CC_SetAlgorithmSet, 1},
    {TPM2_CC_SetCommandCodeAuditStatus, 1},
    {TPM2_CC_FieldUpgradeData, 0},
    {TPM2_CC_IncrementalSelfTest, 0},
    {TPM2_CC_SelfTest, 0},
    {TPM2_CC_Startup, 0},
    {TPM2_CC_Shutdown, 0},
    {TPM2_CC_StirRandom, 0},
    {TPM2_CC_ActivateCredential, 2},
    {TPM2_CC_Certify, 2},
    {TPM2_CC_PolicyNV, 3},
    {TPM2_CC_CertifyCreation, 2},
    {TPM2_CC_Duplicate, 2},
    {TPM2_CC_GetTime, 2},
    {TPM2_CC_GetSessionAuditDigest, 3},
    {TPM2_CC_NV_Read, 2},
    {TPM2_CC_NV_ReadLock, 2},
    {TPM2_CC_ObjectChangeAuth, 2},
    {TPM2_CC_PolicySecret, 2},
    {TPM2_CC_Rewrap, 2},
    {TPM2_CC_Create, 1},
    {TPM2_CC_ECDH_ZGen, 1},
    {TPM2_CC_HMAC, 1},
    {TPM2_CC_Import, 1},
    {TPM2_CC_Load, 1},
    {TPM2_CC_Quote, 1},
    {TPM2_CC_RSA_Decrypt, 1},
    {TPM2_CC_HMAC_Start, 1},
    {TPM2_CC_SequenceUpdate, 1},
    {TPM2_CC_Sign, 1},
    {TPM2_CC_Unseal, 1},
    {TPM2_CC_PolicySigned, 2},
    {TPM2_CC_ContextLoad, 0},
    {TPM2_CC_ContextSave, 1},
    {TPM2_CC_ECDH_KeyGen, 1},
    {TPM2_CC_EncryptDecrypt, 1},
    {TPM2_CC_FlushContext, 0},
    {TPM2_CC_LoadExternal, 0},
    {TPM2_CC_MakeCredential, 1},
    {TPM2_CC_NV_ReadPublic, 1},
    {TPM2_CC_PolicyAuthorize, 1},
    {TPM2_CC_PolicyAuthValue, 1},
    {TPM2_CC_PolicyCommandCode, 1},
    {TPM2_CC_PolicyCounterTimer, 1},
    {TPM2_CC_PolicyCpHash, 1},
    {TPM2_CC_PolicyLocality, 1},
    {TPM2_CC_PolicyNameHash, 1},
    {TPM2_CC_PolicyOR, 1},
    {TPM2_CC_PolicyTicket, 1},
    {TPM2_CC_ReadPublic, 1},
    {TPM2_CC_RSA_Encrypt, 1},
    {TPM2_CC_StartAuthSession, 2},
    {TPM2_CC_VerifySignature, 1},
    {TPM2_CC_ECC_Parameters, 0},
    {TPM2_CC_FirmwareRead, 0},
    {TPM2_CC_GetCapability, 0},
    {TPM2_CC_GetRandom, 0},
    {TPM2_CC_GetTestResult, 0},
    {TPM2_CC_Hash, 0},
    {TPM2_CC_PCR_Read, 0},
    {TPM2_CC_PolicyPCR, 1},
    {TPM2_CC_PolicyRestart, 1},
    {TPM2_CC_ReadClock, 0},
    {TPM2_CC_PCR_Extend, 1},
    {TPM2_CC_PCR_SetAuthValue, 1},
    {TPM2_CC_NV_Certify, 3},
    {TPM2_CC_EventSequenceComplete, 2},
    {TPM2_CC_HashSequenceStart, 0},
    {TPM2_CC_PolicyPhysicalPresence, 1},
    {TPM2_CC_PolicyDuplicationSelect, 1},
    {TPM2_CC_PolicyGetDigest, 1},
    {TPM2_CC_TestParms, 0},
    {TPM2_CC_Commit, 1},
    {TPM2_CC_PolicyPassword, 1},
    {TPM2_CC_ZGen_2Phase, 1},
    {TPM2_CC_EC_Ephemeral, 0},
    {TPM2_CC_PolicyNvWritten, 1},
    {TPM2_CC_PolicyTemplate, 1},
    {TPM2_CC_CreateLoaded, 1},
    {TPM2_CC_PolicyAuthorizeNV, 3},
    {TPM2_CC_EncryptDecrypt2, 1},
    {TPM2_CC_AC_GetCapability, 1},
    {TPM2_CC_AC_Send, 3},
    {TPM2_CC_Policy_AC_SendSelect, 1},
    {TPM2_CC_CertifyX509, 2},
    {TPM2_CC_ACT_SetTimeout, 1},
    // Newer than the installed headers' list.
    {0x00000199, 1},  // ECC_Encrypt
    {0x0000019A, 1},  // ECC_Decrypt
    {0x0000019B, 1},  // PolicyCapability
    {0x0000019C, 1},  // PolicyParameters
    {0x0000019D, 1},  // NV_DefineSpace2
    {0x0000019E, 1},  // NV_ReadPublic2
    {0x0000019F, 1},  // SetCapability
    {TPM2_CC_Vendor_TCG_Test, 0},
}};

}  // namespace

std::optional<unsigned> command_handle_count(std::uint32_t code) noexcept {
    const auto* entry =
        std::find_if(handle_counts.begin(), handle_counts.end(), [code](const auto& e) { return e.first == code; });
    if (entry == handle_counts.end()) {
        return std::nullopt;
    }
    return entry->second;
}

}  // namespace tavek
