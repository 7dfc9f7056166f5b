// SPDX-License-Identifier: Apache-2.0
#pragma once
// The inputs of the timed calls: made by the plug-in, kept in a folder so
// that every benchmark program of one run uses the same blobs.
#include <string>

#include "operations.hpp"

namespace bench {

Fixtures make_fixtures();
void save_fixtures(const Fixtures& fixtures, const std::string& dir);
Fixtures load_fixtures(const std::string& dir);

// Cross-checks plug-in and baseline on the TPM: each unseals the other's
// sealed blob, and both give the same public key and EK certificate. Aborts
// with a message when they disagree, since then they do not do the same work.
void check_same_work(const Fixtures& fixtures);

}  // namespace bench
