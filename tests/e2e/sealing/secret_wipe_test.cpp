// SPDX-License-Identifier: Apache-2.0
// What a seal and an unseal leave of the secret in memory the library has
// released, and on the stack of the thread that called them.
//
// Released memory: this binary defines free() itself, and while a call runs
// every block released is searched for the secret before it goes back to
// the C library. tpm2-tss keeps plaintext copies in its own context (the
// command kept for a resend, the decrypted answer) and frees them unwiped;
// that lies outside the plug-in, so blocks tpm2-tss releases itself are not
// searched. Every block the plug-in's code releases is, whatever releases
// it: the wiping buffer, the deleter of ESAPI's outputs, tavek_tpm_free.
//
// The stack: the call runs on a thread whose stack the test owns; when the
// call has returned, that thread waits in a loop that calls nothing, and
// this thread searches its stack, dead frames below the caller's included.
// The free() hook is idle then, so nothing of the test's has run on that
// stack since the call (the hook's search, backtrace() and dladdr() would
// overwrite the very frames the search looks at). The stack is searched in
// the same way at the first ESAPI call after the one that carried the
// secret: the binary also defines Esys_Create, Esys_Unseal and
// Esys_FlushContext, which only mark that point and pass on to ESAPI's own.
//
// Built only without sanitizers: they bring their own allocator.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <tss2/tss2_esys.h>

#include "support/stack_search.hpp"
#include "tavek_tpm_plugin.h"
#include "tpm_fixture.hpp"

extern "C" void __libc_free(void* p);

namespace {

// ESAPI's own, behind the wrappers below.
namespace esys {
decltype(&Esys_Create) create = nullptr;
decltype(&Esys_Unseal) unseal = nullptr;
decltype(&Esys_FlushContext) flush_context = nullptr;
}  // namespace esys

// With hold_after_the_secret set, the ESAPI call of the plug-in that comes
// next after Esys_Create or Esys_Unseal, the flush of that command's
// session, holds the thread for the stack search before it runs: by then
// only the plug-in's own code has run since tpm2-tss returned.
std::atomic<bool> hold_after_the_secret{false};
std::atomic<bool> hold_at_the_next_flush{false};

// As much as swtpm takes in a sealed object (its MAX_SYM_DATA), so that
// tpm2-tss's stack buffers for it reach as deep as they go.
constexpr std::size_t secret_size = 128;
constexpr auto secret_bytes = tavek::testing::made_up_secret<secret_size>(0x9e3779b9);
const std::uint8_t* const secret = secret_bytes.data();
constexpr std::size_t chunk = tavek::testing::copy_chunk;

std::atomic<bool> watching{false};

std::atomic<int> unwiped_blocks{0};
std::atomic<void*> last_releaser{nullptr};
thread_local bool inside = false;

bool holds_secret(const void* bytes, std::size_t size) {
    for (std::size_t at = 0; at + chunk <= secret_size; at += chunk) {
        if (memmem(bytes, size, secret + at, chunk) != nullptr) {
            return true;
        }
    }
    return false;
}

bool in_tss(void* address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libtss2-") != nullptr;
}

// tpm2-tss on the way to this free(): its own blocks, also those its
// crypto backend (libcrypto) releases for it.
bool released_for_tss() {
    void* frames[32];
    const int depth = backtrace(frames, 32);
    for (int i = 1; i < depth; ++i) {
        if (in_tss(frames[i])) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" void free(void* p) {
    if (p != nullptr && watching.load(std::memory_order_relaxed) && !inside) {
        inside = true;
        void* caller = __builtin_return_address(0);
        if (holds_secret(p, malloc_usable_size(p)) && !released_for_tss()) {
            unwiped_blocks.fetch_add(1);
            last_releaser.store(caller);
        }
        inside = false;
    }
    __libc_free(p);
}

extern "C" TSS2_RC Esys_Create(ESYS_CONTEXT* esys_context, ESYS_TR parent_handle, ESYS_TR shandle1, ESYS_TR shandle2,
                               ESYS_TR shandle3, const TPM2B_SENSITIVE_CREATE* in_sensitive,
                               const TPM2B_PUBLIC* in_public, const TPM2B_DATA* outside_info,
                               const TPML_PCR_SELECTION* creation_pcr, TPM2B_PRIVATE** out_private,
                               TPM2B_PUBLIC** out_public, TPM2B_CREATION_DATA** creation_data,
                               TPM2B_DIGEST** creation_hash, TPMT_TK_CREATION** creation_ticket) {
    const TSS2_RC rc =
        esys::create(esys_context, parent_handle, shandle1, shandle2, shandle3, in_sensitive, in_public, outside_info,
                     creation_pcr, out_private, out_public, creation_data, creation_hash, creation_ticket);
    hold_at_the_next_flush = hold_after_the_secret.load();
    return rc;
}

extern "C" TSS2_RC Esys_Unseal(ESYS_CONTEXT* esys_context, ESYS_TR item_handle, ESYS_TR shandle1, ESYS_TR shandle2,
                               ESYS_TR shandle3, TPM2B_SENSITIVE_DATA** out_data) {
    const TSS2_RC rc = esys::unseal(esys_context, item_handle, shandle1, shandle2, shandle3, out_data);
    hold_at_the_next_flush = hold_after_the_secret.load();
    return rc;
}

extern "C" TSS2_RC Esys_FlushContext(ESYS_CONTEXT* esys_context, ESYS_TR flush_handle) {
    if (hold_at_the_next_flush.exchange(false)) {
        tavek::testing::hold_for_the_stack_search();
    }
    return esys::flush_context(esys_context, flush_handle);
}

namespace tavek::testing {
namespace {

int copies_on_the_stack_after(const std::function<void()>& work) {
    return copies_left_on_the_stack_by(work, secret_bytes);
}

// Leaves a copy of the secret in a frame that is dead once it returns.
[[gnu::noinline]] void copy_into_a_frame() {
    std::uint8_t local[secret_size];
    std::memcpy(local, secret, secret_size);
    // The bytes must be stored: the compiler cannot see what reads them.
    asm volatile("" : : "r"(local) : "memory");
}

std::string releaser() {
    Dl_info info{};
    void* caller = last_releaser.load();
    if (caller == nullptr || dladdr(caller, &info) == 0) {
        return "?";
    }
    return std::string(info.dli_sname != nullptr ? info.dli_sname : "?") + " in " +
           (info.dli_fname != nullptr ? info.dli_fname : "?");
}

class SecretWipe : public TpmTest {
protected:
    static void SetUpTestSuite() {
        void* frame[1];
        (void)backtrace(frame, 1);  // loads what backtrace() needs, outside free()
        esys::create = reinterpret_cast<decltype(&Esys_Create)>(dlsym(RTLD_NEXT, "Esys_Create"));
        esys::unseal = reinterpret_cast<decltype(&Esys_Unseal)>(dlsym(RTLD_NEXT, "Esys_Unseal"));
        esys::flush_context = reinterpret_cast<decltype(&Esys_FlushContext)>(dlsym(RTLD_NEXT, "Esys_FlushContext"));
        ASSERT_TRUE(esys::create != nullptr && esys::unseal != nullptr && esys::flush_context != nullptr);
    }
    void SetUp() override {
        TpmTest::SetUp();
        unwiped_blocks = 0;
        last_releaser = nullptr;
    }
};

TEST_F(SecretWipe, SealAndUnsealReleaseNoCopyUnwiped) {
    std::uint8_t* blob = nullptr;
    std::size_t blob_len = 0;
    watching = true;
    std::int32_t status = tavek_tpm_seal(secret, secret_size, &blob, &blob_len);
    watching = false;
    ASSERT_EQ(status, 0);
    EXPECT_EQ(unwiped_blocks.load(), 0) << "seal released a copy of the secret unwiped, last by " << releaser();

    unwiped_blocks = 0;
    std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    watching = true;
    status = tavek_tpm_unseal(blob, blob_len, &out, &out_len);
    bool round_trip = false;
    if (status == 0) {
        round_trip = out_len == secret_size && std::memcmp(out, secret, out_len) == 0;
        tavek_tpm_free(out, out_len);
    }
    watching = false;
    tavek_tpm_free(blob, blob_len);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(round_trip);
    EXPECT_EQ(unwiped_blocks.load(), 0) << "unseal released a copy of the secret unwiped, last by " << releaser();
}

// Seal and unseal on a thread of the test's, its stack searched after each
// call, or (`right_after`) at the first ESAPI call after the one that
// carried the secret. Returns the copies found after seal and after unseal.
std::pair<int, int> copies_on_the_stack(bool right_after) {
    hold_after_the_secret = right_after;
    std::uint8_t* blob = nullptr;
    std::size_t blob_len = 0;
    std::int32_t status = -1;
    const int by_seal =
        copies_on_the_stack_after([&] { status = tavek_tpm_seal(secret, secret_size, &blob, &blob_len); });
    EXPECT_EQ(status, 0);
    std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    status = -1;
    const int by_unseal =
        blob == nullptr ? -1
                        : copies_on_the_stack_after([&] { status = tavek_tpm_unseal(blob, blob_len, &out, &out_len); });
    hold_after_the_secret = false;
    tavek_tpm_free(blob, blob_len);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out_len, secret_size);
    tavek_tpm_free(out, out_len);
    return {by_seal, by_unseal};
}

TEST_F(SecretWipe, SealAndUnsealLeaveNoCopyOnTheCallersStack) {
    const auto [by_seal, by_unseal] = copies_on_the_stack(false);
    EXPECT_EQ(by_seal, 0) << "copies of the secret seal left on the stack";
    EXPECT_EQ(by_unseal, 0) << "copies of the secret unseal left on the stack";
}

// tpm2-tss decrypts TPM2_Unseal's answer in a stack buffer of its own and
// leaves two copies there; what overwrites them at the end of the call is
// the luck of the later calls' layout, so the stack is also searched
// before any of them runs.
TEST_F(SecretWipe, NoCopyOnTheStackRightAfterTheCallThatCarriedTheSecret) {
    const auto [by_seal, by_unseal] = copies_on_the_stack(true);
    EXPECT_EQ(by_seal, 0) << "copies of the secret TPM2_Create left on the stack";
    EXPECT_EQ(by_unseal, 0) << "copies of the secret TPM2_Unseal left on the stack";
}

// The stack search works: a copy in a dead frame is seen.
TEST_F(SecretWipe, TheStackSearchSeesACopyInADeadFrame) { EXPECT_EQ(copies_on_the_stack_after(copy_into_a_frame), 1); }

// tavek_tpm_free wipes the whole block, whatever length it is given.
TEST_F(SecretWipe, TavekTpmFreeWipesTheBlockNotJustTheLengthGiven) {
    auto* block = static_cast<std::uint8_t*>(std::malloc(300));
    std::memset(block, 0, 300);
    std::memcpy(block + 30, secret, secret_size);
    watching = true;
    tavek_tpm_free(block, 1);
    watching = false;
    EXPECT_EQ(unwiped_blocks.load(), 0) << "tavek_tpm_free(ptr, 1) left the rest of the block unwiped";
}

// The search itself works: a block freed with the secret in it is seen.
TEST_F(SecretWipe, TheSearchSeesAnUnwipedBlock) {
    void* block = std::malloc(300);
    std::memcpy(static_cast<char*>(block) + 30, secret, secret_size);
    watching = true;
    std::free(block);
    watching = false;
    EXPECT_EQ(unwiped_blocks.load(), 1);
}

}  // namespace
}  // namespace tavek::testing
