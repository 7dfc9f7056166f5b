// SPDX-License-Identifier: Apache-2.0
#pragma once
// The fixture of the suites that use a signing key: one signer blob and its
// public key for the whole suite, made before its first test clears the
// wire log. Creating keys is what SignerCreateTest checks.
#include <gtest/gtest.h>

#include <optional>

#include "tpm_fixture.hpp"

namespace tavek::testing {

class SignerSuiteTest : public TpmTest {
protected:
    static void SetUpTestSuite() {
        blob_ = signer_create();
        key_ = blob_->ok() ? signer_public(blob_->bytes) : Call{-1, {}, {}};
    }
    static void TearDownTestSuite() {
        blob_.reset();
        key_.reset();
    }
    void SetUp() override {
        TpmTest::SetUp();
        ASSERT_TRUE(blob_->ok()) << blob_->error();
        ASSERT_TRUE(key_->ok()) << key_->error();
    }
    static const Bytes& blob() { return blob_->bytes; }
    static const Bytes& public_key() { return key_->bytes; }

private:
    static inline std::optional<Call> blob_;
    static inline std::optional<Call> key_;
};

}  // namespace tavek::testing
