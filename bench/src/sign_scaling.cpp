// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <string>

#include "clock.hpp"
#include "programs.hpp"
#include "tavek_tpm_plugin.h"

namespace bench {
namespace {

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t field_len = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, field_len, field) == 0 && line.size() > field_len && line[field_len] == ':') {
            return std::strtol(line.c_str() + field_len + 1, nullptr, 10);
        }
    }
    return -1;
}

// Sets the peak resident size back to the current one, so the next read of
// VmHWM tells the peak of what runs in between.
void reset_peak() {
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5\n";
}

void sign(const Fixtures& f, const std::uint8_t* msg, std::size_t len) {
    std::uint8_t* ptr = nullptr;
    std::size_t out_len = 0;
    if (tavek_tpm_signer_sign(f.signer_blob.data(), f.signer_blob.size(), msg, len, &ptr, &out_len) != 0) {
        std::fprintf(stderr, "tavek-bench: tavek_tpm_signer_sign failed on %zu bytes\n", len);
        std::abort();
    }
    tavek_tpm_free(ptr, out_len);
}

void evp_sha256(const std::uint8_t* msg, std::size_t len) {
    std::uint8_t digest[32];
    if (EVP_Digest(msg, len, digest, nullptr, EVP_sha256(), nullptr) != 1) {
        std::abort();
    }
}

}  // namespace

void sign_scaling(const Fixtures& f, std::uint64_t max_size, std::FILE* csv) {
    std::fprintf(csv, "size,rep,kind,start_ns,end_ns,rss_before_kib,peak_kib\n");
    for (std::uint64_t size = 1024; size <= max_size; size *= 4) {
        // Written through once, so every page is resident before timing.
        std::unique_ptr<std::uint8_t, decltype(&std::free)> msg(static_cast<std::uint8_t*>(std::malloc(size)),
                                                                &std::free);
        if (!msg) {
            std::abort();
        }
        std::memset(msg.get(), 0x5A, size);
        const int reps = size >= (256u << 20) ? 3 : 15;
        for (int rep = 0; rep < reps; ++rep) {
            auto line = [&](const char* kind, auto&& run) {
                const long rss = status_kib("VmRSS");
                reset_peak();
                const std::uint64_t start = now_ns();
                run();
                const std::uint64_t end = now_ns();
                std::fprintf(csv, "%llu,%d,%s,%llu,%llu,%ld,%ld\n", static_cast<unsigned long long>(size), rep, kind,
                             static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), rss,
                             status_kib("VmHWM"));
            };
            // The empty message gives the call's fixed cost in the same
            // moment; what a longer message adds is its hashing.
            line("sign_empty", [&] { sign(f, nullptr, 0); });
            // Whichever of the two hashes second finds the message in the
            // cache when it fits there, so they take turns.
            if (rep % 2 == 0) {
                line("sign", [&] { sign(f, msg.get(), size); });
                line("evp", [&] { evp_sha256(msg.get(), size); });
            } else {
                line("evp", [&] { evp_sha256(msg.get(), size); });
                line("sign", [&] { sign(f, msg.get(), size); });
            }
        }
        std::fflush(csv);
    }
}

}  // namespace bench
