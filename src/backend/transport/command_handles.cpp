// SPDX-License-Identifier: Apache-2.0
#include "backend/transport/command_handles.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <tss2/tss2_tpm2_types.h>

namespace tavek {
namespace {

// Handle counts are those of the TPM 2.0 Library's command tables (the
// handles, authorized or not, that precede the authorization area);
// FlushContext, ContextLoad and LoadExternal carry their handles as
// parameters, so they have none here.
constexpr std::array command_table = {
    CommandInfo{TPM2_CC_NV_UndefineSpaceSpecial, "NV_UndefineSpaceSpecial", 2, false},
    CommandInfo{TPM2_CC_EvictControl, "EvictControl", 2, false},
    CommandInfo{TPM2_CC_HierarchyControl, "HierarchyControl", 1, false},
    CommandInfo{TPM2_CC_NV_UndefineSpace, "NV_UndefineSpace", 2, false},
    CommandInfo{TPM2_CC_ChangeEPS, "ChangeEPS", 1, false},
    CommandInfo{TPM2_CC_ChangePPS, "ChangePPS", 1, false},
    CommandInfo{TPM2_CC_Clear, "Clear", 1, false},
    CommandInfo{TPM2_CC_ClearControl, "ClearControl", 1, false},
    CommandInfo{TPM2_CC_ClockSet, "ClockSet", 1, false},
    CommandInfo{TPM2_CC_HierarchyChangeAuth, "HierarchyChangeAuth", 1, false},
    CommandInfo{TPM2_CC_NV_DefineSpace, "NV_DefineSpace", 1, false},
    CommandInfo{TPM2_CC_PCR_Allocate, "PCR_Allocate", 1, false},
    CommandInfo{TPM2_CC_PCR_SetAuthPolicy, "PCR_SetAuthPolicy", 1, false},
    CommandInfo{TPM2_CC_PP_Commands, "PP_Commands", 1, false},
    CommandInfo{TPM2_CC_SetPrimaryPolicy, "SetPrimaryPolicy", 1, false},
    CommandInfo{TPM2_CC_FieldUpgradeStart, "FieldUpgradeStart", 2, false},
    CommandInfo{TPM2_CC_ClockRateAdjust, "ClockRateAdjust", 1, false},
    CommandInfo{TPM2_CC_CreatePrimary, "CreatePrimary", 1, true},
    CommandInfo{TPM2_CC_NV_GlobalWriteLock, "NV_GlobalWriteLock", 1, false},
    CommandInfo{TPM2_CC_GetCommandAuditDigest, "GetCommandAuditDigest", 2, false},
    CommandInfo{TPM2_CC_NV_Increment, "NV_Increment", 2, false},
    CommandInfo{TPM2_CC_NV_SetBits, "NV_SetBits", 2, false},
    CommandInfo{TPM2_CC_NV_Extend, "NV_Extend", 2, false},
    CommandInfo{TPM2_CC_NV_Write, "NV_Write", 2, false},
    CommandInfo{TPM2_CC_NV_WriteLock, "NV_WriteLock", 2, false},
    CommandInfo{TPM2_CC_DictionaryAttackLockReset, "DictionaryAttackLockReset", 1, false},
    CommandInfo{TPM2_CC_DictionaryAttackParameters, "DictionaryAttackParameters", 1, false},
    CommandInfo{TPM2_CC_NV_ChangeAuth, "NV_ChangeAuth", 1, false},
    CommandInfo{TPM2_CC_PCR_Event, "PCR_Event", 1, false},
    CommandInfo{TPM2_CC_PCR_Reset, "PCR_Reset", 1, false},
    CommandInfo{TPM2_CC_SequenceComplete, "SequenceComplete", 1, false},
    CommandInfo{TPM2_CC_SetAlgorithmSet, "SetAlgorithmSet", 1, false},
    CommandInfo{TPM2_CC_SetCommandCodeAuditStatus, "SetCommandCodeAuditStatus", 1, false},
    CommandInfo{TPM2_CC_FieldUpgradeData, "FieldUpgradeData", 0, false},
    CommandInfo{TPM2_CC_IncrementalSelfTest, "IncrementalSelfTest", 0, false},
    CommandInfo{TPM2_CC_SelfTest, "SelfTest", 0, false},
    CommandInfo{TPM2_CC_Startup, "Startup", 0, false},
    CommandInfo{TPM2_CC_Shutdown, "Shutdown", 0, false},
    CommandInfo{TPM2_CC_StirRandom, "StirRandom", 0, false},
    CommandInfo{TPM2_CC_ActivateCredential, "ActivateCredential", 2, false},
    CommandInfo{TPM2_CC_Certify, "Certify", 2, false},
    CommandInfo{TPM2_CC_PolicyNV, "PolicyNV", 3, false},
    CommandInfo{TPM2_CC_CertifyCreation, "CertifyCreation", 2, false},
    CommandInfo{TPM2_CC_Duplicate, "Duplicate", 2, false},
    CommandInfo{TPM2_CC_GetTime, "GetTime", 2, false},
    CommandInfo{TPM2_CC_GetSessionAuditDigest, "GetSessionAuditDigest", 3, false},
    CommandInfo{TPM2_CC_NV_Read, "NV_Read", 2, false},
    CommandInfo{TPM2_CC_NV_ReadLock, "NV_ReadLock", 2, false},
    CommandInfo{TPM2_CC_ObjectChangeAuth, "ObjectChangeAuth", 2, false},
    CommandInfo{TPM2_CC_PolicySecret, "PolicySecret", 2, false},
    CommandInfo{TPM2_CC_Rewrap, "Rewrap", 2, false},
    CommandInfo{TPM2_CC_Create, "Create", 1, false},
    CommandInfo{TPM2_CC_ECDH_ZGen, "ECDH_ZGen", 1, false},
    CommandInfo{TPM2_CC_HMAC, "HMAC", 1, false},
    CommandInfo{TPM2_CC_Import, "Import", 1, false},
    CommandInfo{TPM2_CC_Load, "Load", 1, true},
    CommandInfo{TPM2_CC_Quote, "Quote", 1, false},
    CommandInfo{TPM2_CC_RSA_Decrypt, "RSA_Decrypt", 1, false},
    CommandInfo{TPM2_CC_HMAC_Start, "HMAC_Start", 1, true},
    CommandInfo{TPM2_CC_SequenceUpdate, "SequenceUpdate", 1, false},
    CommandInfo{TPM2_CC_Sign, "Sign", 1, false},
    CommandInfo{TPM2_CC_Unseal, "Unseal", 1, false},
    CommandInfo{TPM2_CC_PolicySigned, "PolicySigned", 2, false},
    CommandInfo{TPM2_CC_ContextLoad, "ContextLoad", 0, true},
    CommandInfo{TPM2_CC_ContextSave, "ContextSave", 1, false},
    CommandInfo{TPM2_CC_ECDH_KeyGen, "ECDH_KeyGen", 1, false},
    CommandInfo{TPM2_CC_EncryptDecrypt, "EncryptDecrypt", 1, false},
    CommandInfo{TPM2_CC_FlushContext, "FlushContext", 0, false},
    CommandInfo{TPM2_CC_LoadExternal, "LoadExternal", 0, true},
    CommandInfo{TPM2_CC_MakeCredential, "MakeCredential", 1, false},
    CommandInfo{TPM2_CC_NV_ReadPublic, "NV_ReadPublic", 1, false},
    CommandInfo{TPM2_CC_PolicyAuthorize, "PolicyAuthorize", 1, false},
    CommandInfo{TPM2_CC_PolicyAuthValue, "PolicyAuthValue", 1, false},
    CommandInfo{TPM2_CC_PolicyCommandCode, "PolicyCommandCode", 1, false},
    CommandInfo{TPM2_CC_PolicyCounterTimer, "PolicyCounterTimer", 1, false},
    CommandInfo{TPM2_CC_PolicyCpHash, "PolicyCpHash", 1, false},
    CommandInfo{TPM2_CC_PolicyLocality, "PolicyLocality", 1, false},
    CommandInfo{TPM2_CC_PolicyNameHash, "PolicyNameHash", 1, false},
    CommandInfo{TPM2_CC_PolicyOR, "PolicyOR", 1, false},
    CommandInfo{TPM2_CC_PolicyTicket, "PolicyTicket", 1, false},
    CommandInfo{TPM2_CC_ReadPublic, "ReadPublic", 1, false},
    CommandInfo{TPM2_CC_RSA_Encrypt, "RSA_Encrypt", 1, false},
    CommandInfo{TPM2_CC_StartAuthSession, "StartAuthSession", 2, true},
    CommandInfo{TPM2_CC_VerifySignature, "VerifySignature", 1, false},
    CommandInfo{TPM2_CC_ECC_Parameters, "ECC_Parameters", 0, false},
    CommandInfo{TPM2_CC_FirmwareRead, "FirmwareRead", 0, false},
    CommandInfo{TPM2_CC_GetCapability, "GetCapability", 0, false},
    CommandInfo{TPM2_CC_GetRandom, "GetRandom", 0, false},
    CommandInfo{TPM2_CC_GetTestResult, "GetTestResult", 0, false},
    CommandInfo{TPM2_CC_Hash, "Hash", 0, false},
    CommandInfo{TPM2_CC_PCR_Read, "PCR_Read", 0, false},
    CommandInfo{TPM2_CC_PolicyPCR, "PolicyPCR", 1, false},
    CommandInfo{TPM2_CC_PolicyRestart, "PolicyRestart", 1, false},
    CommandInfo{TPM2_CC_ReadClock, "ReadClock", 0, false},
    CommandInfo{TPM2_CC_PCR_Extend, "PCR_Extend", 1, false},
    CommandInfo{TPM2_CC_PCR_SetAuthValue, "PCR_SetAuthValue", 1, false},
    CommandInfo{TPM2_CC_NV_Certify, "NV_Certify", 3, false},
    CommandInfo{TPM2_CC_EventSequenceComplete, "EventSequenceComplete", 2, false},
    CommandInfo{TPM2_CC_HashSequenceStart, "HashSequenceStart", 0, true},
    CommandInfo{TPM2_CC_PolicyPhysicalPresence, "PolicyPhysicalPresence", 1, false},
    CommandInfo{TPM2_CC_PolicyDuplicationSelect, "PolicyDuplicationSelect", 1, false},
    CommandInfo{TPM2_CC_PolicyGetDigest, "PolicyGetDigest", 1, false},
    CommandInfo{TPM2_CC_TestParms, "TestParms", 0, false},
    CommandInfo{TPM2_CC_Commit, "Commit", 1, false},
    CommandInfo{TPM2_CC_PolicyPassword, "PolicyPassword", 1, false},
    CommandInfo{TPM2_CC_ZGen_2Phase, "ZGen_2Phase", 1, false},
    CommandInfo{TPM2_CC_EC_Ephemeral, "EC_Ephemeral", 0, false},
    CommandInfo{TPM2_CC_PolicyNvWritten, "PolicyNvWritten", 1, false},
    CommandInfo{TPM2_CC_PolicyTemplate, "PolicyTemplate", 1, false},
    CommandInfo{TPM2_CC_CreateLoaded, "CreateLoaded", 1, true},
    CommandInfo{TPM2_CC_PolicyAuthorizeNV, "PolicyAuthorizeNV", 3, false},
    CommandInfo{TPM2_CC_EncryptDecrypt2, "EncryptDecrypt2", 1, false},
    CommandInfo{TPM2_CC_AC_GetCapability, "AC_GetCapability", 1, false},
    CommandInfo{TPM2_CC_AC_Send, "AC_Send", 3, false},
    CommandInfo{TPM2_CC_Policy_AC_SendSelect, "Policy_AC_SendSelect", 1, false},
    CommandInfo{TPM2_CC_CertifyX509, "CertifyX509", 2, false},
    CommandInfo{TPM2_CC_ACT_SetTimeout, "ACT_SetTimeout", 1, false},
    // Newer than the installed headers' list.
    CommandInfo{0x00000199, "ECC_Encrypt", 1, false},
    CommandInfo{0x0000019A, "ECC_Decrypt", 1, false},
    CommandInfo{0x0000019B, "PolicyCapability", 1, false},
    CommandInfo{0x0000019C, "PolicyParameters", 1, false},
    CommandInfo{0x0000019D, "NV_DefineSpace2", 1, false},
    CommandInfo{0x0000019E, "NV_ReadPublic2", 1, false},
    CommandInfo{0x0000019F, "SetCapability", 1, false},
    CommandInfo{TPM2_CC_Vendor_TCG_Test, "Vendor_TCG_Test", 0, false},
};

}  // namespace

// Compares the full 32-bit code with one row after another, so the table needs no order, and if a
// code were listed twice the first row would win. Code 0x00000199 finds the ECC_Encrypt row;
// 0x000001A0 is in no row and gives nullptr. The result points into the constant table: it stays
// valid for the life of the program and the caller must not free it.
const CommandInfo* find_command(std::uint32_t code) noexcept {
    // Declaring the result as a pointer relies on std::array's iterator being a plain pointer, as
    // it is in libstdc++. With a library that uses a class type there, this line and the return
    // below would not compile.
    const auto* it = std::find_if(command_table.begin(), command_table.end(),
                                  [code](const CommandInfo& c) { return c.code == code; });
    // The end position is one past the last row and must not be dereferenced, so a miss is turned
    // into nullptr, which callers can test.
    return it == command_table.end() ? nullptr : it;
}

// The match is exact and case-sensitive, against names written without the TPM2_CC_ prefix: "Sign"
// is found, while "sign" and "TPM2_CC_Sign" give nullptr. A partial name does not match a longer
// one, and an empty name matches no row. The text is read only during the call and need not end in
// a null byte. The returned pointer has the same lifetime as the one from find_command.
const CommandInfo* find_command_by_name(std::string_view name) noexcept {
    // Capturing by value copies just the view, a pointer and a length, not the characters it
    // refers to.
    const auto* it = std::find_if(command_table.begin(), command_table.end(),
                                  [name](const CommandInfo& c) { return c.name == name; });
    return it == command_table.end() ? nullptr : it;
}

// Gives a printable text for known and unknown codes alike, so a caller need not handle a miss:
// 0x0000019A becomes "ECC_Decrypt" and 0x000001A0 becomes "0x000001a0". The hexadecimal form is
// for reading only; find_command_by_name does not accept it. Not noexcept, unlike the lookups,
// because building the string may allocate.
std::string command_name(std::uint32_t code) {
    if (const CommandInfo* info = find_command(code)) {
        return std::string(info->name);
    }
    // The longest text is "0x", eight digits and the terminating null, 11 bytes in all, so 16 is
    // enough for any 32-bit code.
    char buf[16];
    // Padding with zeros keeps the width fixed at ten characters, so code 5 reads "0x00000005".
    std::snprintf(buf, sizeof buf, "0x%08x", code);
    return buf;
}

// Tells how many 4-byte handles follow the 10-byte command header, and so where the next area
// starts: offset 14 for Create with one handle, 18 for StartAuthSession with two, 22 for PolicyNV
// with three. A handle that comes back in the response is not counted, so CreatePrimary gives 1.
// Nor are handles sent as parameters: FlushContext gives 0 although it names one.
std::optional<unsigned> command_handle_count(std::uint32_t code) noexcept {
    const CommandInfo* info = find_command(code);
    // An unknown code has to stay distinct from a command without handles. Reporting 0 here would
    // make a caller take the first handle of an unlisted command for the start of its next area.
    if (info == nullptr) {
        return std::nullopt;
    }
    // Zero is a real answer, as for GetRandom, and the optional still holds a value then. Callers
    // must therefore test whether there is a value, not whether the count is nonzero.
    return info->handles;
}

}  // namespace tavek
