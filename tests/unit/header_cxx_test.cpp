// SPDX-License-Identifier: Apache-2.0
// The public header compiled as C++ on its own, first of all includes, and
// its declarations seen with C linkage from C++.
#include "tavek_tpm_plugin.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace {

static_assert(TAVEK_TPM_PLUGIN_ABI_VERSION == 3);
static_assert(std::is_same_v<decltype(&tavek_tpm_seal),
                             std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*)>);
static_assert(std::is_same_v<decltype(&tavek_tpm_signer_sign),
                             std::int32_t (*)(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                                              std::uint8_t**, std::size_t*)>);
static_assert(std::is_same_v<decltype(&tavek_tpm_free), void (*)(std::uint8_t*, std::size_t)>);

TEST(HeaderAsCxx, UtilitiesBehave) {
    EXPECT_EQ(tavek_tpm_plugin_abi_version(), 3);
    tavek_tpm_free(nullptr, 10);
    tavek_tpm_free(reinterpret_cast<std::uint8_t*>(std::uintptr_t{1}), 0);
    EXPECT_EQ(tavek_tpm_plugin_abi_version(), 3);
}

}  // namespace
