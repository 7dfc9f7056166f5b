// SPDX-License-Identifier: Apache-2.0
#pragma once
// Standard error, sent to an anonymous file for the length of one plug-in
// call. Lines in the plug-in's event format are kept; everything else is
// written on to the real standard error when the call is over.
#include <optional>
#include <string>
#include <vector>

#include "abort_handler.hpp"

namespace tavek::host {

class StderrCapture {
public:
    // Starts the capture, with the abort handler installed for its length;
    // when standard error cannot be redirected, nothing is captured.
    StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() { close_all(); }

    // Restores standard error and sorts what was written meanwhile: the
    // event lines are returned, the others written on.
    std::vector<std::string> finish();

private:
    void close_all();

    int file_ = -1;
    int saved_ = -1;
    std::optional<AbortHandler> abort_handler_;
};

}  // namespace tavek::host
