// SPDX-License-Identifier: Apache-2.0
// Eight threads call the plug-in at once on /dev/tpmrm0, so that the
// kernel's resource manager has to interleave their commands and swap their
// objects and sessions in and out of a TPM that holds only a few at a time.
// Every call must succeed and its result must verify; afterwards the TPM
// must hold nothing.
//
//   tavek-vm-concurrency [--threads=N] [--rounds=R]
//
// Thread t runs operation (t + r) % count in round r, so at any moment
// different kinds of operation run side by side.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "operations.hpp"

namespace {

unsigned parse_count(const char* text, const char* what) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (!*text || *end || value == 0 || value > 1000) {
        throw std::runtime_error(std::string("bad ") + what + ": " + text);
    }
    return static_cast<unsigned>(value);
}

}  // namespace

int main(int argc, char** argv) try {
    unsigned threads = 8;
    unsigned rounds = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--threads=")) {
            threads = parse_count(argv[i] + 10, "thread count");
        } else if (arg.starts_with("--rounds=")) {
            rounds = parse_count(argv[i] + 9, "round count");
        } else {
            throw std::runtime_error("usage: tavek-vm-concurrency [--threads=N] [--rounds=R]");
        }
    }

    const tavek::vm::Shared shared = tavek::vm::make_shared();
    const auto ops = tavek::vm::operations();
    std::printf("%u threads, %u rounds; %s PCR values, %s EK certificate\n", threads, rounds,
                shared.pcrs ? "checking" : "not checking", shared.ek_certificate ? "checking" : "not checking");

    // in_flight counts operations under way; its peak shows that calls of
    // different threads really overlapped.
    std::atomic<unsigned> in_flight{0}, peak{0};
    std::mutex report_mutex;
    std::vector<std::string> failures;
    std::vector<unsigned> passed(ops.size(), 0);
    std::latch start(threads);

    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            tavek::vm::Worker w{shared, std::mt19937(1000 + t)};
            start.arrive_and_wait();
            for (unsigned r = 0; r < rounds; ++r) {
                const std::size_t k = (t + r) % ops.size();
                const unsigned now = ++in_flight;
                unsigned seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                std::string problem;
                try {
                    problem = ops[k].run(w);
                } catch (const std::exception& e) {
                    problem = e.what();
                }
                --in_flight;
                const std::lock_guard lock(report_mutex);
                if (problem.empty()) {
                    ++passed[k];
                } else {
                    failures.push_back("thread " + std::to_string(t) + " round " + std::to_string(r) + " " +
                                       ops[k].name + ": " + problem);
                }
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }

    for (std::size_t k = 0; k < ops.size(); ++k) {
        std::printf("  %-24s %u passed\n", ops[k].name, passed[k]);
    }
    for (const auto& f : failures) {
        std::printf("FAIL %s\n", f.c_str());
    }
    std::printf("operations in flight at once: up to %u\n", peak.load());

    bool ok = failures.empty();
    if (threads > 1 && peak.load() < 2) {
        std::printf("FAIL the operations never overlapped, so nothing was interleaved\n");
        ok = false;
    }
    const tavek::vm::Census left = tavek::vm::census();
    if (!left.empty()) {
        std::printf("FAIL the TPM still holds handles:\n%s", left.text().c_str());
        ok = false;
    }
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "tavek-vm-concurrency: %s\n", e.what());
    return 1;
}
