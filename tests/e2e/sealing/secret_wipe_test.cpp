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
// overwrite the very frames the search looks at).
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

#include "support/stack_search.hpp"
#include "tavek_tpm_plugin.h"
#include "tpm_fixture.hpp"

extern "C" void __libc_free(void* p);

namespace {

// As much as swtpm takes in a sealed object (its MAX_SYM_DATA), so that
// tpm2-tss's stack buffers for it reach as deep as they go. A xorshift
// sequence, not a pattern any structure would hold by chance.
constexpr std::size_t secret_size = 128;
constexpr std::array<std::uint8_t, secret_size> secret_bytes = [] {
    std::array<std::uint8_t, secret_size> bytes{};
    std::uint32_t x = 0x9e3779b9;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}();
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

// tpm2-tss decrypts TPM2_Unseal's answer in a stack buffer of its own and
// leaves it there; the plug-in overwrites that stack after the call.
TEST_F(SecretWipe, SealAndUnsealLeaveNoCopyOnTheCallersStack) {
    std::uint8_t* blob = nullptr;
    std::size_t blob_len = 0;
    std::int32_t status = -1;
    EXPECT_EQ(copies_on_the_stack_after([&] { status = tavek_tpm_seal(secret, secret_size, &blob, &blob_len); }), 0)
        << "copies of the secret seal left on the stack";
    ASSERT_EQ(status, 0);

    std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    EXPECT_EQ(copies_on_the_stack_after([&] { status = tavek_tpm_unseal(blob, blob_len, &out, &out_len); }), 0)
        << "copies of the secret unseal left on the stack";
    tavek_tpm_free(blob, blob_len);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out_len, secret_size);
    tavek_tpm_free(out, out_len);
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
