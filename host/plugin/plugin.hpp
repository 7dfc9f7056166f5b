// SPDX-License-Identifier: Apache-2.0
#pragma once
// The plug-in as a host sees it: a shared object found at run time
// (plugin_search.hpp) and opened with dlopen, its eleven functions looked
// up by name. Each call's events are kept (plugin_events.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "outputs/secret_bytes.hpp"
#include "plugin_events.hpp"
#include "plugin_search.hpp"

namespace tavek::host {

inline constexpr std::int32_t supported_interface_version = 3;

// True when the plug-in loaded is the diagnostic twin (by its file name),
// which gives a reason for every failure; the silent one gives none.
bool loaded_plugin_is_diagnostic();

class Plugin {
public:
    // Opens `path`, or the first candidate that exists when `path` is empty.
    // Throws Failure if it cannot be opened, lacks a function, or does not
    // speak interface version 3.
    static Plugin load(const std::string& path);

    Plugin(Plugin&& other) noexcept;
    Plugin& operator=(Plugin&&) = delete;
    ~Plugin();

    const std::string& path() const { return path_; }
    std::int32_t interface_version() const { return abi_version_(); }
    bool available() const;

    // Each returns the result, or nullopt when the plug-in answered -1.
    using Bytes = std::vector<std::uint8_t>;
    // A result that holds a secret is wiped before its memory is released.
    using In = std::span<const std::uint8_t>;
    std::optional<Bytes> seal(In data) const;
    std::optional<SecretBytes> unseal(In blob) const;
    std::optional<Bytes> signer_create() const;
    std::optional<Bytes> signer_public(In blob) const;
    std::optional<Bytes> signer_sign(In blob, In msg) const;
    std::optional<Bytes> ak_create() const;
    std::optional<Bytes> quote(In blob, In nonce) const;
    std::optional<Bytes> ek_certificate() const;

private:
    using AbiVersionFn = std::int32_t (*)();
    using AvailableFn = std::int32_t (*)();
    using FreeFn = void (*)(std::uint8_t*, std::size_t);
    using NoInputFn = std::int32_t (*)(std::uint8_t**, std::size_t*);
    using OneInputFn = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*);
    using TwoInputFn = std::int32_t (*)(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                                        std::uint8_t**, std::size_t*);

    Plugin(void* handle, std::string path);
    template <class Fn>
    Fn symbol(const char* name) const;
    // Calls `fn(inputs..., &ptr, &len)` and takes its result, if any.
    template <class Result = Bytes, class Fn, class... Inputs>
    std::optional<Result> run(Fn fn, Inputs... inputs) const;

    void* handle_ = nullptr;
    std::string path_;
    AbiVersionFn abi_version_ = nullptr;
    AvailableFn available_ = nullptr;
    FreeFn free_ = nullptr;
    OneInputFn seal_ = nullptr;
    OneInputFn unseal_ = nullptr;
    NoInputFn signer_create_ = nullptr;
    OneInputFn signer_public_ = nullptr;
    TwoInputFn signer_sign_ = nullptr;
    NoInputFn ak_create_ = nullptr;
    TwoInputFn quote_ = nullptr;
    NoInputFn ek_certificate_ = nullptr;
};

}  // namespace tavek::host
