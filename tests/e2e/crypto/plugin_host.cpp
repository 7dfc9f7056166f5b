// SPDX-License-Identifier: Apache-2.0
// A host process around the plug-in, loaded with dlopen as a real host
// loads it, for what only a whole process shows of the plug-in's one
// OpenSSL library context:
//
//   tavek_e2e_plugin_host PLUGIN reload        load, use, unload, five times
//   tavek_e2e_plugin_host PLUGIN exit          exit while it is loaded
//   tavek_e2e_plugin_host PLUGIN cleanup-exit  the host runs OPENSSL_cleanup
//                                              itself, then exits
//   tavek_e2e_plugin_host PLUGIN fork          a child forked after a call
//                                              makes calls of its own
//   tavek_e2e_plugin_host PLUGIN threads       eight threads whose first
//                                              calls start at once
//
// Each use is a seal and unseal round trip. Exit status 0 when every call
// worked and the process ended normally; a crash at exit shows as a signal.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using SealFn = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*);
using FreeFn = void (*)(std::uint8_t*, std::size_t);

struct Plugin {
    void* so = nullptr;
    SealFn seal = nullptr;
    SealFn unseal = nullptr;
    FreeFn release = nullptr;
};

Plugin load(const char* path) {
    Plugin p;
    p.so = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (p.so == nullptr) {
        std::fprintf(stderr, "plugin_host: dlopen: %s\n", dlerror());
        std::exit(2);
    }
    p.seal = reinterpret_cast<SealFn>(dlsym(p.so, "tavek_tpm_seal"));
    p.unseal = reinterpret_cast<SealFn>(dlsym(p.so, "tavek_tpm_unseal"));
    p.release = reinterpret_cast<FreeFn>(dlsym(p.so, "tavek_tpm_free"));
    if (p.seal == nullptr || p.unseal == nullptr || p.release == nullptr) {
        std::fprintf(stderr, "plugin_host: missing exports\n");
        std::exit(2);
    }
    return p;
}

bool round_trip(const Plugin& p, const char* who) {
    const std::string secret = std::string("secret of ") + who;
    std::uint8_t* blob = nullptr;
    std::size_t blob_len = 0;
    if (p.seal(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size(), &blob, &blob_len) != 0) {
        std::fprintf(stderr, "plugin_host: %s: seal failed\n", who);
        return false;
    }
    std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    const bool unsealed = p.unseal(blob, blob_len, &out, &out_len) == 0;
    p.release(blob, blob_len);
    if (!unsealed) {
        std::fprintf(stderr, "plugin_host: %s: unseal failed\n", who);
        return false;
    }
    const bool same = out_len == secret.size() && std::memcmp(out, secret.data(), out_len) == 0;
    p.release(out, out_len);
    if (!same) {
        std::fprintf(stderr, "plugin_host: %s: unseal gave other bytes\n", who);
    }
    return same;
}

int reload(const char* path) {
    for (int i = 0; i < 5; ++i) {
        Plugin p = load(path);
        if (!round_trip(p, "a load")) {
            return 1;
        }
        if (dlclose(p.so) != 0) {
            std::fprintf(stderr, "plugin_host: dlclose: %s\n", dlerror());
            return 1;
        }
    }
    return 0;
}

int fork_child(const char* path) {
    const Plugin p = load(path);
    if (!round_trip(p, "the parent before fork")) {
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        return 1;
    }
    if (child == 0) {
        const bool ok = round_trip(p, "the child") && round_trip(p, "the child again");
        _exit(ok ? 0 : 1);
    }
    const bool parent_ok = round_trip(p, "the parent after fork");
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "plugin_host: the child failed (status %d)\n", status);
        return 1;
    }
    return parent_ok ? 0 : 1;
}

int threads(const char* path) {
    const Plugin p = load(path);
    std::atomic<int> waiting{8};
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    pool.reserve(8);
    for (int i = 0; i < 8; ++i) {
        pool.emplace_back([&] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            for (int round = 0; round < 3; ++round) {
                if (!round_trip(p, "a thread")) {
                    failed.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    return failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PLUGIN reload|exit|cleanup-exit|fork|threads\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    const std::string mode = argv[2];
    if (mode == "reload") {
        return reload(path);
    }
    if (mode == "fork") {
        return fork_child(path);
    }
    if (mode == "threads") {
        return threads(path);
    }
    if (mode == "exit" || mode == "cleanup-exit") {
        const Plugin p = load(path);
        if (!round_trip(p, "the host")) {
            return 1;
        }
        if (mode == "cleanup-exit") {
            OPENSSL_cleanup();
        }
        std::exit(0);  // the plug-in stays loaded
    }
    std::fprintf(stderr, "plugin_host: unknown mode %s\n", mode.c_str());
    return 2;
}
