// SPDX-License-Identifier: Apache-2.0
// What a seal and an unseal leave of the secret in memory the library has
// released. This binary defines free() itself: every block released while
// a call runs is searched for the secret before it goes back to the C
// library. A thread of the test's own, on a stack the test owns, runs the
// calls, and that stack is searched afterwards for what the library left in
// its frames.
//
// tpm2-tss keeps plaintext copies in its own context (the command kept for
// a resend, the decrypted answer) and frees them unwiped; that lies outside
// the plug-in, so blocks tpm2-tss releases itself are not searched. Every
// block the plug-in's code releases is, whatever releases it: the wiping
// buffer, the deleter of ESAPI's outputs, tavek_tpm_free.
//
// Built only without sanitizers: they bring their own allocator.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "tavek_tpm_plugin.h"
#include "tpm_fixture.hpp"

extern "C" void __libc_free(void* p);

namespace {

// Not a pattern any structure would hold by chance.
constexpr unsigned char secret[48] = {
    0x9e, 0x37, 0x79, 0xb9, 0x7f, 0x4a, 0x7c, 0x15, 0xf3, 0x9c, 0xc0, 0x60, 0x5c, 0xed, 0xc8, 0x34,
    0x10, 0x82, 0x27, 0x6b, 0xf3, 0xa2, 0x72, 0x37, 0x3f, 0x51, 0xa4, 0x1e, 0x7d, 0x92, 0xb6, 0xc1,
    0x2c, 0x6e, 0x58, 0x0a, 0xe4, 0xd3, 0x91, 0x4b, 0xa8, 0x05, 0x66, 0xfd, 0x13, 0xc9, 0x7b, 0x20,
};
constexpr std::size_t chunk = 16;  // a third of the secret counts as a copy

std::atomic<bool> watching{false};

std::atomic<int> unwiped_blocks{0};
std::atomic<void*> last_releaser{nullptr};
thread_local bool inside = false;

bool holds_secret(const void* bytes, std::size_t size) {
    for (std::size_t at = 0; at + chunk <= sizeof secret; at += chunk) {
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

// Runs `work` on a fresh thread whose stack the test owns and returns
// whether the secret is found on that stack once the thread has ended.
bool leaves_secret_on_its_stack(const std::function<void()>& work) {
    constexpr std::size_t stack_size = 1 << 20;
    void* stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(stack, MAP_FAILED);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, stack_size);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    EXPECT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    const bool found = holds_secret(stack, stack_size);
    munmap(stack, stack_size);
    return found;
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

TEST_F(SecretWipe, SealAndUnsealLeaveNoCopyInReleasedMemoryOrOnTheStack) {
    std::uint8_t* blob = nullptr;
    std::size_t blob_len = 0;
    std::int32_t status = -1;
    const bool on_seal_stack = leaves_secret_on_its_stack([&] {
        watching = true;
        status = tavek_tpm_seal(secret, sizeof secret, &blob, &blob_len);
        watching = false;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(unwiped_blocks.load(), 0) << "seal released a copy of the secret unwiped, last by " << releaser();
    EXPECT_FALSE(on_seal_stack) << "seal left a copy of the secret on the stack";

    unwiped_blocks = 0;
    bool round_trip = false;
    const bool on_unseal_stack = leaves_secret_on_its_stack([&] {
        std::uint8_t* out = nullptr;
        std::size_t out_len = 0;
        watching = true;
        status = tavek_tpm_unseal(blob, blob_len, &out, &out_len);
        if (status == 0) {
            round_trip = out_len == sizeof secret && std::memcmp(out, secret, out_len) == 0;
            tavek_tpm_free(out, out_len);
        }
        watching = false;
    });
    tavek_tpm_free(blob, blob_len);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(round_trip);
    EXPECT_EQ(unwiped_blocks.load(), 0) << "unseal released a copy of the secret unwiped, last by " << releaser();
    EXPECT_FALSE(on_unseal_stack) << "unseal left a copy of the secret on the stack";
}

// The search itself works: a block freed with the secret in it is seen.
TEST_F(SecretWipe, TheSearchSeesAnUnwipedBlock) {
    void* block = std::malloc(100);
    std::memcpy(static_cast<char*>(block) + 30, secret, sizeof secret);
    watching = true;
    std::free(block);
    watching = false;
    EXPECT_EQ(unwiped_blocks.load(), 1);
}

}  // namespace
}  // namespace tavek::testing
