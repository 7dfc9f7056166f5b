// SPDX-License-Identifier: Apache-2.0
#include "fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace bench {
namespace {

// Makes, stores and reloads the inputs of the timed calls, and checks that the implementations can
// stand in for one another. The byte inputs follow a fixed pattern, while the blobs come from
// running the plug-in's own operations on the TPM. They are saved one file per field and read back
// by the same names. The blobs load only on a TPM that derives the same primary key, so a saved
// folder belongs to the TPM that made it.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The cast wraps at 256: seed 1 gives 1, 32, 63 and so on, and index 9 gives 280, stored
        // as 24.
        bytes[i] = static_cast<std::uint8_t>(seed + 31 * i);
    }
    return bytes;
}

// Passes empty fixtures, so it suits only operations that read no input. The name must be in the
// operation table, as the lookup result is used without a test.
std::vector<std::uint8_t> made_by(const char* name) {
    return bytes_of(Impl::plugin, find_operation(name)->run(Impl::plugin, Fixtures{}));
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers both the
    // open and the write.
    if (!out) {
        std::fprintf(stderr, "tavek-bench: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tavek-bench: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void expect(bool same, const char* what) {
    if (!same) {
        std::fprintf(stderr, "tavek-bench: plug-in and baseline differ: %s\n", what);
        std::abort();
    }
}

}  // namespace

Fixtures make_fixtures() {
    Fixtures f;
    f.secret = pattern(32, 1);
    f.nonce = pattern(32, 2);
    f.message = pattern(1024, 3);
    // Sealing reads f.secret, so the secret has to be filled in before this line.
    f.sealed_blob = bytes_of(Impl::plugin, find_operation("seal")->run(Impl::plugin, f));
    f.signer_blob = made_by("signer_create");
    f.ak_blob = made_by("ak_create");
    return f;
}

void save_fixtures(const Fixtures& f, const std::string& dir) {
    write_file(dir + "/secret.bin", f.secret);
    write_file(dir + "/nonce.bin", f.nonce);
    write_file(dir + "/message.bin", f.message);
    write_file(dir + "/sealed.blob", f.sealed_blob);
    write_file(dir + "/signer.blob", f.signer_blob);
    write_file(dir + "/ak.blob", f.ak_blob);
}

Fixtures load_fixtures(const std::string& dir) {
    // The values are matched to the members of Fixtures by position, so this order must follow
    // their declaration.
    return {read_file(dir + "/secret.bin"),  read_file(dir + "/nonce.bin"),   read_file(dir + "/message.bin"),
            read_file(dir + "/sealed.blob"), read_file(dir + "/signer.blob"), read_file(dir + "/ak.blob")};
}

void check_same_work(const Fixtures& f) {
    auto both = [&](const char* name, const Fixtures& in) {
        const Operation* op = find_operation(name);
        return std::pair{bytes_of(Impl::plugin, op->run(Impl::plugin, in)),
                         bytes_of(Impl::baseline, op->run(Impl::baseline, in))};
    };
    // crossed gradually takes over blobs made by the baseline, while f keeps those of the plug-in.
    // Choosing one or the other decides whose blob an operation has to open.
    Fixtures crossed = f;
    crossed.sealed_blob = bytes_of(Impl::baseline, find_operation("seal")->run(Impl::baseline, f));
    auto [plugin_secret, baseline_secret] = both("unseal", crossed);
    expect(plugin_secret == f.secret && baseline_secret == f.secret, "unseal of the other's sealed blob");

    crossed.signer_blob = bytes_of(Impl::baseline, find_operation("signer_create")->run(Impl::baseline, f));
    auto [plugin_point, baseline_point] = both("signer_public", crossed);
    expect(plugin_point == baseline_point && plugin_point.size() == 65, "public key of a baseline signer");

    auto [plugin_cert, baseline_cert] = both("ek_certificate", f);
    expect(plugin_cert == baseline_cert && !plugin_cert.empty(), "EK certificate");

    // With f the baseline must load a signer made by the plug-in. Only sizes are compared, because
    // ECDSA normally uses a fresh random value and two valid signatures of one message differ.
    auto [plugin_sig, baseline_sig] = both("signer_sign", f);
    expect(plugin_sig.size() == 64 && baseline_sig.size() == 64, "signature size");

    crossed.ak_blob = bytes_of(Impl::baseline, find_operation("ak_create")->run(Impl::baseline, f));
    auto [plugin_quote, baseline_quote] = both("quote", crossed);
    // Quotes carry such signatures too, and the TPM's clock, so their bytes cannot be expected to
    // match.
    expect(plugin_quote.size() == baseline_quote.size(), "quote result size");

    // The plug-in with ESAPI's own crypto takes the blobs of the other two
    // and gives the same public key.
    if (plugin_api(Impl::plugin_esys) != nullptr) {
        const Operation* unseal = find_operation("unseal");
        expect(bytes_of(Impl::plugin_esys, unseal->run(Impl::plugin_esys, f)) == f.secret &&
                   bytes_of(Impl::plugin_esys, unseal->run(Impl::plugin_esys, crossed)) == f.secret,
               "unseal with ESAPI's own crypto");
        // Now the other direction: a blob sealed by this variant has to open in the ordinary
        // plug-in.
        Fixtures made = f;
        made.sealed_blob = bytes_of(Impl::plugin_esys, find_operation("seal")->run(Impl::plugin_esys, f));
        expect(bytes_of(Impl::plugin, unseal->run(Impl::plugin, made)) == f.secret,
               "unseal of a blob sealed with ESAPI's own crypto");
        expect(bytes_of(Impl::plugin_esys, find_operation("signer_public")->run(Impl::plugin_esys, crossed)) ==
                   plugin_point,
               "public key with ESAPI's own crypto");
    }
}

}  // namespace bench
