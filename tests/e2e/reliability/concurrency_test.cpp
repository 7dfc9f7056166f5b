// SPDX-License-Identifier: Apache-2.0
// Eight threads calling the plug-in at once, each a mix of every operation:
// every call succeeds, every result verifies, and nothing is left on the
// TPM. Built with ThreadSanitizer as well, where it must report nothing.
// TAVEK_STRESS_ITERATIONS sets the rounds per thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/crypto_checks.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

// The test thread makes one signer blob, its public key and one attestation-key blob, and the
// workers share them read-only. run_round picks its mix from the round number and returns a
// failure as text, with an empty string for success. Each worker keeps its texts in a vector of
// its own, and the test thread asserts on them after joining all workers. Unless the environment
// says otherwise a thread makes 120 rounds, 30 of each mix.
unsigned rounds_per_thread() {
    const char* text = std::getenv("TAVEK_STRESS_ITERATIONS");
    return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 120;
}

// One round is one of four mixes, so every thread runs every operation.
std::string run_round(unsigned thread, unsigned round, const Bytes& signer, const Bytes& signer_key, const Bytes& ak) {
    // Unique to the thread and round, such as "t3r6", so a result mixed up with another thread's
    // call shows as a mismatch below.
    const std::string tag = "t" + std::to_string(thread) + "r" + std::to_string(round);
    switch (round % 4) {
        case 0: {
            const Bytes secret = bytes_of("secret of " + tag);
            Call sealed = seal(secret);
            if (!sealed.ok()) {
                return "seal: " + sealed.error();
            }
            Call opened = unseal(sealed.bytes);
            if (!opened.ok()) {
                return "unseal: " + opened.error();
            }
            if (opened.bytes != secret) {
                return "unseal gave other bytes";
            }
            return {};
        }
        case 1: {
            const Bytes message = bytes_of("message of " + tag);
            Call signature = signer_sign(signer, message);
            if (!signature.ok()) {
                return "sign: " + signature.error();
            }
            // Checked against the key read before the workers started and this round's own
            // message; a signature made for another thread's message fails here.
            if (!verify_p256_sha256(signer_key, message, signature.bytes)) {
                return "signature does not verify";
            }
            Call key = signer_public(signer);
            if (!key.ok()) {
                return "signer_public: " + key.error();
            }
            if (key.bytes != signer_key) {
                return "signer_public gave another key";
            }
            return {};
        }
        case 2: {
            const Bytes nonce = bytes_of(tag);
            Call quoted = quote(ak, nonce);
            if (!quoted.ok()) {
                return "quote: " + quoted.error();
            }
            // The size grows with the nonce: "t3r6" has 4 bytes, so 146 + 113 + 4 = 263 are
            // expected. Only the size is checked here, not the signature.
            if (quoted.bytes.size() != 146 + 113 + nonce.size()) {
                return "quote of unexpected size";
            }
            return {};
        }
        default: {
            Call cert = ek_certificate();
            if (!cert.ok()) {
                return "ek_certificate: " + cert.error();
            }
            // Rounds 3 and 11 give 0 and 2 after the division and create a signer; rounds 7 and 15
            // give 1 and 3 and create an attestation key. A thread therefore needs 8 rounds to
            // reach both.
            Call created = (round / 4) % 2 == 0 ? signer_create() : ak_create();
            if (!created.ok()) {
                return "create: " + created.error();
            }
            return {};
        }
    }
}

class Concurrency : public TpmTest {};

TEST_F(Concurrency, EightThreadsOfMixedCallsAllSucceedAndVerify) {
    const Call signer = signer_create();
    ASSERT_TRUE(signer.ok()) << signer.error();
    const Call signer_key = signer_public(signer.bytes);
    ASSERT_TRUE(signer_key.ok()) << signer_key.error();
    const Call ak = ak_create();
    ASSERT_TRUE(ak.ok()) << ak.error();
    // One verification before the threads start. The first use of OpenSSL's
    // default library context fills its tables (the names, fetched
    // algorithms, decoders) lazily; libcrypto is not built for
    // ThreadSanitizer, so how it orders those fills against other threads'
    // reads is partly invisible there, and a fill racing a first read is
    // reported as a data race in libcrypto. The plug-in works on a library
    // context of its own on tpm2-tss 4.x, so without this it is the threads'
    // own checks that touch the default context first, at the same moment.
    const Bytes warm_message = bytes_of("before the threads");
    const Call warm_signature = signer_sign(signer.bytes, warm_message);
    ASSERT_TRUE(warm_signature.ok()) << warm_signature.error();
    ASSERT_TRUE(verify_p256_sha256(signer_key.bytes, warm_message, warm_signature.bytes));

    constexpr unsigned threads = 8;
    const unsigned rounds = rounds_per_thread();
    std::vector<std::vector<std::string>> failures(threads);
    std::atomic<unsigned> started{0};
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Start together, so the calls really overlap.
            started.fetch_add(1);
            while (started.load() < threads) {
                std::this_thread::yield();
            }
            for (unsigned r = 0; r < rounds; ++r) {
                if (std::string failure = run_round(t, r, signer.bytes, signer_key.bytes, ak.bytes); !failure.empty()) {
                    failures[t].push_back("round " + std::to_string(r) + ": " + failure);
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    for (unsigned t = 0; t < threads; ++t) {
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].size()
                                         << " failures, first: " << (failures[t].empty() ? "" : failures[t].front());
    }
}

}  // namespace
}  // namespace tavek::testing
