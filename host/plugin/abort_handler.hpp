// SPDX-License-Identifier: Apache-2.0
#pragma once
// The plug-in ends the process with abort() when it cannot go on (out of
// memory). Its last words are then in the capture of standard error, not
// on the terminal. While an AbortHandler lives, SIGABRT first copies the
// capture to the real standard error and removes the new files of outputs
// that will never be written, then ends the process as it always does.
#include <csignal>

namespace tavek::host {

// Installed for the length of one capture only: a SIGABRT between two
// calls finds the action the process had before.
class AbortHandler {
public:
    // `capture_file` holds what was written on standard error meanwhile;
    // `real_stderr` is where it goes.
    AbortHandler(int capture_file, int real_stderr);
    AbortHandler(const AbortHandler&) = delete;
    AbortHandler& operator=(const AbortHandler&) = delete;
    ~AbortHandler();

private:
    struct sigaction previous_ = {};
    bool installed_ = false;
};

}  // namespace tavek::host
