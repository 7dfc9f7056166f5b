// SPDX-License-Identifier: Apache-2.0
#include "plugin.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "failure.hpp"
#include "signals.hpp"
#include "stderr_capture.hpp"

namespace tavek::host {
namespace {

// Whether the plug-in loaded last is the diagnostic twin, which gives a
// reason for every failure it can see.
bool diagnostic_loaded = false;

}  // namespace

Plugin Plugin::load(const std::string& path) {
    std::string chosen = path;
    if (chosen.empty()) {
        const auto candidates = plugin_candidates();
        for (const auto& candidate : candidates) {
            if (::access(candidate.c_str(), F_OK) == 0) {
                chosen = candidate;
                break;
            }
        }
        if (chosen.empty()) {
            std::string list;
            for (const auto& candidate : candidates) {
                list += (list.empty() ? "" : ", ") + candidate;
            }
            exit_with_failure("no plug-in found (looked for " + list + "); name one with --plugin PATH");
        }
    }
    // dlopen searches the library path for a bare name; a host names a file.
    if (chosen.find('/') == std::string::npos) {
        chosen = "./" + chosen;
    }

    void* handle = ::dlopen(chosen.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        exit_with_failure("cannot load plug-in: " + std::string(why != nullptr ? why : chosen));
    }
    Plugin plugin(handle, chosen);
    diagnostic_loaded = std::filesystem::path(chosen).filename() == diagnostic_plugin_file_name;
    const std::int32_t version = plugin.interface_version();
    if (version != supported_interface_version) {
        exit_with_failure("plug-in " + chosen + " has interface version " + std::to_string(version) +
                          ", this host needs " + std::to_string(supported_interface_version));
    }
    return plugin;
}

template <class Fn>
Fn Plugin::symbol(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) {
        ::dlclose(handle_);
        exit_with_failure("plug-in " + path_ + " does not export " + name);
    }
    return reinterpret_cast<Fn>(address);
}

Plugin::Plugin(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {
    abi_version_ = symbol<AbiVersionFn>("tavek_tpm_plugin_abi_version");
    available_ = symbol<AvailableFn>("tavek_tpm_available");
    free_ = symbol<FreeFn>("tavek_tpm_free");
    seal_ = symbol<OneInputFn>("tavek_tpm_seal");
    unseal_ = symbol<OneInputFn>("tavek_tpm_unseal");
    signer_create_ = symbol<NoInputFn>("tavek_tpm_signer_create");
    signer_public_ = symbol<OneInputFn>("tavek_tpm_signer_public");
    signer_sign_ = symbol<TwoInputFn>("tavek_tpm_signer_sign");
    ak_create_ = symbol<NoInputFn>("tavek_tpm_ak_create");
    quote_ = symbol<TwoInputFn>("tavek_tpm_quote");
    ek_certificate_ = symbol<NoInputFn>("tavek_tpm_ek_certificate");
}

Plugin::Plugin(Plugin&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      abi_version_(other.abi_version_),
      available_(other.available_),
      free_(other.free_),
      seal_(other.seal_),
      unseal_(other.unseal_),
      signer_create_(other.signer_create_),
      signer_public_(other.signer_public_),
      signer_sign_(other.signer_sign_),
      ak_create_(other.ak_create_),
      quote_(other.quote_),
      ek_certificate_(other.ek_certificate_) {}

Plugin::~Plugin() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

bool loaded_plugin_is_diagnostic() { return diagnostic_loaded; }

// The plug-in writes the slots only on success, so they start null; the
// call is a statement of its own so that the slots are read after it. A
// signal that ends the process waits for the whole call (signals.hpp), so
// that the plug-in flushes what it loaded on the TPM; it then comes before
// any output is committed, and the result is never used.
template <class Result, class Fn, class... Inputs>
std::optional<Result> Plugin::run(Fn fn, Inputs... inputs) const {
    std::uint8_t* ptr = nullptr;
    std::size_t len = 0;
    std::optional<Result> result;
    {
        const HeldSignals held;
        StderrCapture capture;
        const std::int32_t status = fn(inputs..., &ptr, &len);
        keep_plugin_events(capture.finish());
        if (status == 0) {
            // An empty result carries a placeholder address that must not be read.
            result.emplace(len == 0 ? Result{} : Result(ptr, ptr + len));
            free_(ptr, len);
        }
    }
    return result;
}

bool Plugin::available() const {
    const HeldSignals held;
    StderrCapture capture;
    const std::int32_t status = available_();
    keep_plugin_events(capture.finish());
    return status == 1;
}

std::optional<Plugin::Bytes> Plugin::seal(In data) const { return run(seal_, data.data(), data.size()); }

std::optional<SecretBytes> Plugin::unseal(In blob) const { return run<SecretBytes>(unseal_, blob.data(), blob.size()); }

std::optional<Plugin::Bytes> Plugin::signer_create() const { return run(signer_create_); }

std::optional<Plugin::Bytes> Plugin::signer_public(In blob) const {
    return run(signer_public_, blob.data(), blob.size());
}

std::optional<Plugin::Bytes> Plugin::signer_sign(In blob, In msg) const {
    return run(signer_sign_, blob.data(), blob.size(), msg.data(), msg.size());
}

std::optional<Plugin::Bytes> Plugin::ak_create() const { return run(ak_create_); }

std::optional<Plugin::Bytes> Plugin::quote(In blob, In nonce) const {
    return run(quote_, blob.data(), blob.size(), nonce.data(), nonce.size());
}

std::optional<Plugin::Bytes> Plugin::ek_certificate() const { return run(ek_certificate_); }

}  // namespace tavek::host
