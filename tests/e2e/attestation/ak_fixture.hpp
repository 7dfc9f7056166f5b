// SPDX-License-Identifier: Apache-2.0
#pragma once
// The fixture of the suites that quote: one attestation key for the whole
// suite, made before its first test clears the wire log. Creating keys is
// what ak_create_test.cpp checks.
#include <gtest/gtest.h>

#include <optional>

#include "tpm_fixture.hpp"

namespace tavek::testing {

class AkSuiteTest : public TpmTest {
protected:
    static void SetUpTestSuite() { ak_ = ak_create(); }
    static void TearDownTestSuite() { ak_.reset(); }
    void SetUp() override {
        TpmTest::SetUp();
        ASSERT_TRUE(ak_->ok()) << ak_->error();
    }
    static const Bytes& ak_blob() { return ak_->bytes; }

private:
    static inline std::optional<Call> ak_;
};

}  // namespace tavek::testing
