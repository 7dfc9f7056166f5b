// SPDX-License-Identifier: Apache-2.0
#include "support/stack_search.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <set>

namespace tavek::testing {
namespace {

// Lives in the frame of copies_left_on_the_stack_by, which joins the thread before returning, so
// the pointers to it stay good.
struct SearchedThread {
    const std::function<void()>* work;
    std::atomic<int> stage{0};  // 0: running; 1: held for the search; 2: searched
};

// Set on the searched thread only. A plain pointer: reading it calls nothing.
thread_local SearchedThread* searched_thread = nullptr;

// Inlined so that holding adds no call frame over the dead ones being searched. The release store
// pairs with the searcher's acquire load, which makes the stack's earlier writes visible to it.
[[gnu::always_inline]] inline void hold(SearchedThread& t) noexcept {
    t.stage.store(1, std::memory_order_release);
    while (t.stage.load(std::memory_order_acquire) != 2) {
    }
}

}  // namespace

void hold_for_the_stack_search() noexcept {
    SearchedThread* t = searched_thread;
    // Once the stage is 2 nobody waits for another hold, so a second one would spin forever.
    if (t != nullptr && t->stage.load(std::memory_order_acquire) == 0) {
        hold(*t);
    }
}

// Looks only for whole chunks at offsets 0, 16, 32 and so on; a secret shorter than 16 bytes gives
// 0.
int copies_in(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> secret) {
    std::set<std::ptrdiff_t> starts;
    for (std::size_t at = 0; at + copy_chunk <= secret.size(); at += copy_chunk) {
        const std::uint8_t* from = bytes.data();
        std::size_t left = bytes.size();
        while (const void* hit = memmem(from, left, secret.data() + at, copy_chunk)) {
            const auto* found = static_cast<const std::uint8_t*>(hit);
            // Subtracting the chunk's offset gives the start of the whole copy: chunks 0 and 16
            // found at 100 and 116 both yield 100. It is negative when the copy's head lies before
            // `bytes`.
            starts.insert((found - bytes.data()) - static_cast<std::ptrdiff_t>(at));
            left -= static_cast<std::size_t>(found + 1 - from);
            from = found + 1;
        }
    }
    return static_cast<int>(starts.size());
}

int copies_left_on_the_stack_by(const std::function<void()>& work, std::span<const std::uint8_t> secret) {
    constexpr std::size_t stack_size = std::size_t{1} << 20;
    void* stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
        ADD_FAILURE() << "no stack for the calling thread";
        return -1;
    }
    SearchedThread shared{&work};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, stack_size);
    auto run = [](void* arg) -> void* {
        auto* t = static_cast<SearchedThread*>(arg);
        searched_thread = t;
        (*t->work)();
        // Skipped if `work` already held itself for the search.
        if (t->stage.load(std::memory_order_acquire) == 0) {
            hold(*t);
        }
        searched_thread = nullptr;
        return nullptr;
    };
    pthread_t thread{};
    const bool started = pthread_create(&thread, &attr, run, &shared) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        ADD_FAILURE() << "no calling thread";
        munmap(stack, stack_size);
        return -1;
    }
    while (shared.stage.load(std::memory_order_acquire) != 1) {
        sched_yield();
    }
    const int copies = copies_in({static_cast<const std::uint8_t*>(stack), stack_size}, secret);
    // The thread still runs on this stack, so it is let go and joined before the memory is
    // unmapped.
    shared.stage.store(2, std::memory_order_release);
    pthread_join(thread, nullptr);
    munmap(stack, stack_size);
    return copies;
}

}  // namespace tavek::testing
