// SPDX-License-Identifier: Apache-2.0
// The number of handles before each command's authorization area, as the
// TPM 2.0 Library's command tables give them, grouped by count, and what
// else the one table of commands says of each.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "backend/transport/command_handles.hpp"

namespace tavek {
namespace {

// Holds the expected side of a two-way comparison with the command table. Each entry pairs one
// handle count with the codes that share it. The first test walks the entries and asks the table
// for each code's count, then walks the numeric code range to catch commands the table has and the
// lists do not. The other two tests do not read these lists. They scan codes through find_command
// and check the answer's handle flag and the name lookups, so a new command usually means changing
// both the lists and the total in the last test.
struct Count {
    // Counts only what the command sends ahead of its authorization area. A handle in the answer
    // does not add to it: CreatePrimary is under 1 although it also returns one.
    unsigned handles;
    // A code may stand in one group only, and once there; the first test fails on a repeat.
    std::vector<std::uint32_t> codes;
};

// FlushContext, ContextLoad and LoadExternal name their handles among the
// parameters, after the authorization area, so they count none here.
const std::vector<Count>& library_counts() {
    // Built on the first call and kept until the program ends, so the reference handed out stays
    // valid for every caller.
    static const std::vector<Count> counts = {
        {0, {TPM2_CC_FieldUpgradeData, TPM2_CC_IncrementalSelfTest, TPM2_CC_SelfTest,     TPM2_CC_Startup,
             TPM2_CC_Shutdown,         TPM2_CC_StirRandom,          TPM2_CC_ContextLoad,  TPM2_CC_FlushContext,
             TPM2_CC_LoadExternal,     TPM2_CC_ECC_Parameters,      TPM2_CC_FirmwareRead, TPM2_CC_GetCapability,
             TPM2_CC_GetRandom,        TPM2_CC_GetTestResult,       TPM2_CC_Hash,         TPM2_CC_PCR_Read,
             TPM2_CC_ReadClock,        TPM2_CC_HashSequenceStart,   TPM2_CC_TestParms,    TPM2_CC_EC_Ephemeral,
             TPM2_CC_Vendor_TCG_Test}},
        {1,
         {TPM2_CC_HierarchyControl,
          TPM2_CC_ChangeEPS,
          TPM2_CC_ChangePPS,
          TPM2_CC_Clear,
          TPM2_CC_ClearControl,
          TPM2_CC_ClockSet,
          TPM2_CC_HierarchyChangeAuth,
          TPM2_CC_NV_DefineSpace,
          TPM2_CC_PCR_Allocate,
          TPM2_CC_PCR_SetAuthPolicy,
          TPM2_CC_PP_Commands,
          TPM2_CC_SetPrimaryPolicy,
          TPM2_CC_ClockRateAdjust,
          TPM2_CC_CreatePrimary,
          TPM2_CC_NV_GlobalWriteLock,
          TPM2_CC_DictionaryAttackLockReset,
          TPM2_CC_DictionaryAttackParameters,
          TPM2_CC_NV_ChangeAuth,
          TPM2_CC_PCR_Event,
          TPM2_CC_PCR_Reset,
          TPM2_CC_SequenceComplete,
          TPM2_CC_SetAlgorithmSet,
          TPM2_CC_SetCommandCodeAuditStatus,
          TPM2_CC_Create,
          TPM2_CC_ECDH_ZGen,
          TPM2_CC_HMAC,
          TPM2_CC_Import,
          TPM2_CC_Load,
          TPM2_CC_Quote,
          TPM2_CC_RSA_Decrypt,
          TPM2_CC_HMAC_Start,
          TPM2_CC_SequenceUpdate,
          TPM2_CC_Sign,
          TPM2_CC_Unseal,
          TPM2_CC_ContextSave,
          TPM2_CC_ECDH_KeyGen,
          TPM2_CC_EncryptDecrypt,
          TPM2_CC_MakeCredential,
          TPM2_CC_NV_ReadPublic,
          TPM2_CC_PolicyAuthorize,
          TPM2_CC_PolicyAuthValue,
          TPM2_CC_PolicyCommandCode,
          TPM2_CC_PolicyCounterTimer,
          TPM2_CC_PolicyCpHash,
          TPM2_CC_PolicyLocality,
          TPM2_CC_PolicyNameHash,
          TPM2_CC_PolicyOR,
          TPM2_CC_PolicyTicket,
          TPM2_CC_ReadPublic,
          TPM2_CC_RSA_Encrypt,
          TPM2_CC_VerifySignature,
          TPM2_CC_PolicyPCR,
          TPM2_CC_PolicyRestart,
          TPM2_CC_PCR_Extend,
          TPM2_CC_PCR_SetAuthValue,
          TPM2_CC_PolicyPhysicalPresence,
          TPM2_CC_PolicyDuplicationSelect,
          TPM2_CC_PolicyGetDigest,
          TPM2_CC_Commit,
          TPM2_CC_PolicyPassword,
          TPM2_CC_ZGen_2Phase,
          TPM2_CC_PolicyNvWritten,
          TPM2_CC_PolicyTemplate,
          TPM2_CC_CreateLoaded,
          TPM2_CC_EncryptDecrypt2,
          TPM2_CC_AC_GetCapability,
          TPM2_CC_Policy_AC_SendSelect,
          TPM2_CC_ACT_SetTimeout,
          0x00000199,    // ECC_Encrypt
          0x0000019A,    // ECC_Decrypt
          0x0000019B,    // PolicyCapability
          0x0000019C,    // PolicyParameters
          0x0000019D,    // NV_DefineSpace2
          0x0000019E,    // NV_ReadPublic2
          0x0000019F}},  // SetCapability
        {2,
         {TPM2_CC_NV_UndefineSpaceSpecial,
          TPM2_CC_EvictControl,
          TPM2_CC_NV_UndefineSpace,
          TPM2_CC_FieldUpgradeStart,
          TPM2_CC_GetCommandAuditDigest,
          TPM2_CC_NV_Increment,
          TPM2_CC_NV_SetBits,
          TPM2_CC_NV_Extend,
          TPM2_CC_NV_Write,
          TPM2_CC_NV_WriteLock,
          TPM2_CC_ActivateCredential,
          TPM2_CC_Certify,
          TPM2_CC_CertifyCreation,
          TPM2_CC_Duplicate,
          TPM2_CC_GetTime,
          TPM2_CC_NV_Read,
          TPM2_CC_NV_ReadLock,
          TPM2_CC_ObjectChangeAuth,
          TPM2_CC_PolicySecret,
          TPM2_CC_Rewrap,
          TPM2_CC_PolicySigned,
          TPM2_CC_StartAuthSession,
          TPM2_CC_EventSequenceComplete,
          TPM2_CC_CertifyX509}},
        {3,
         {TPM2_CC_PolicyNV, TPM2_CC_GetSessionAuditDigest, TPM2_CC_NV_Certify, TPM2_CC_PolicyAuthorizeNV,
          TPM2_CC_AC_Send}},
    };
    return counts;
}

TEST(CommandHandles, EveryCommandHasTheLibrarysHandleCount) {
    // Filled by the first loop and read by the second, so the listed codes must be walked before
    // the range is.
    std::set<std::uint32_t> seen;
    for (const Count& count : library_counts()) {
        for (std::uint32_t code : count.codes) {
            // The trace prints the code in decimal: CreatePrimary, 0x131, shows as 305.
            SCOPED_TRACE("command code " + std::to_string(code));
            // A code repeated within one group would pass the count check both times; only the
            // failed insert shows it.
            EXPECT_TRUE(seen.insert(code).second) << "listed twice";
            // Comparing optionals keeps "no such command" apart from "no handles": an empty result
            // does not equal a count of 0.
            EXPECT_EQ(command_handle_count(code), std::optional<unsigned>(count.handles));
        }
    }
    // Every code of the range the library defines is a command here, or
    // none at all.
    for (std::uint32_t code = TPM2_CC_FIRST; code <= 0x0000019F; ++code) {
        // Tests whether there is a count, not its value, so commands with 0 handles are checked
        // too.
        if (command_handle_count(code)) {
            EXPECT_TRUE(seen.count(code)) << "command code " << code << " has a count the test does not know";
        }
    }
    // This code lies far above the range just scanned. An empty result would fail here as well,
    // since it does not equal 0u.
    EXPECT_EQ(command_handle_count(TPM2_CC_Vendor_TCG_Test), 0u);
    EXPECT_FALSE(command_handle_count(0x0000011e));  // below the first command
    EXPECT_FALSE(command_handle_count(0x000001a0));
    // One past the vendor test command, which must match exactly and not as the start of a range.
    EXPECT_FALSE(command_handle_count(0x20000001));
}

// The commands whose successful answer starts with the handle of what they
// made: the tracker records that handle, the harness's wire log shows it.
TEST(CommandHandles, TheCommandsThatMakeAHandleAnswerWithIt) {
    // Independent of the counts above: ContextLoad and LoadExternal send no handle in the handle
    // area, yet answer with one.
    const std::set<std::uint32_t> making = {
        TPM2_CC_CreatePrimary, TPM2_CC_Load,        TPM2_CC_LoadExternal, TPM2_CC_StartAuthSession,
        TPM2_CC_CreateLoaded,  TPM2_CC_ContextLoad, TPM2_CC_HMAC_Start,   TPM2_CC_HashSequenceStart};
    // Runs past both ends of the library's range; codes without an entry give null and are
    // skipped.
    for (std::uint32_t code = 0; code <= 0x00000200; ++code) {
        if (const CommandInfo* info = find_command(code)) {
            // Checks both ways: a flag missing from a listed command fails, and so does a flag set
            // on any other.
            EXPECT_EQ(info->response_handle, making.count(code) == 1) << info->name;
        }
    }
}

// The harness finds commands by the names a control file gives.
TEST(CommandHandles, EveryCommandIsFoundByItsName) {
    unsigned named = 0;
    for (std::uint32_t code = 0; code <= 0x00000200; ++code) {
        if (const CommandInfo* info = find_command(code)) {
            // Compares addresses, so two entries sharing a name would fail: the lookup can return
            // only one of them.
            EXPECT_EQ(find_command_by_name(info->name), info) << info->name;
            EXPECT_EQ(command_name(code), info->name);
            ++named;
        }
    }
    // The lists above hold 21 + 75 + 24 + 5 = 125 codes; the vendor test command lies beyond this
    // scan, which leaves 124. This also catches an entry that has vanished, which the loop would
    // skip.
    EXPECT_EQ(named, 124u);
    EXPECT_EQ(command_name(TPM2_CC_Vendor_TCG_Test), "Vendor_TCG_Test");
    // A code without an entry is named by its value, as 0x and eight lowercase hex digits.
    EXPECT_EQ(command_name(0x000001a0), "0x000001a0");
    EXPECT_EQ(find_command_by_name("NoSuchCommand"), nullptr);
}

}  // namespace
}  // namespace tavek
