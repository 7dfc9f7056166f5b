// SPDX-License-Identifier: Apache-2.0
// Writes a sealed blob, a signer blob and an attestation-key blob made on
// this (throwaway) TPM into the directory named by argv[1], so tests on
// another TPM can check that such blobs are refused there.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/plugin_calls.hpp"

using namespace tavek::testing;

namespace {

bool write_blob(const std::filesystem::path& path, const Call& call) {
    if (!call.ok()) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), call.error().c_str());
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(call.bytes.data()), static_cast<std::streamsize>(call.bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    bool ok = write_blob(dir / "sealed.blob", seal(bytes_of("a secret sealed on another TPM"))) &&
              write_blob(dir / "signer.blob", signer_create()) && write_blob(dir / "ak.blob", ak_create());
    return ok ? 0 : 1;
}
