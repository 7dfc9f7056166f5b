// SPDX-License-Identifier: Apache-2.0
#include "abort_handler.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "signals.hpp"

namespace tavek::host {
namespace {

// The capture of the call in progress, for the handler: -1 when none.
std::atomic<int> capture_file{-1};
std::atomic<int> capture_saved{-1};

// Copies the capture to the real standard error, removes the new files of
// outputs that will never be written, then lets SIGABRT do what it always
// does: the default action is restored and the signal raised again, to end
// the process when the handler returns. Only async-signal-safe calls, and
// errno as it was.
extern "C" void pass_on_last_words(int signal) {
    const int saved_errno = errno;
    const int file = capture_file.load();
    const int saved = capture_saved.load();
    if (file >= 0 && saved >= 0) {
        char chunk[512];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(file, chunk, sizeof chunk, at);
            if (n <= 0 || ::write(saved, chunk, static_cast<std::size_t>(n)) != n) {
                break;
            }
            at += n;
        }
    }
    // The outputs waiting for this call's result will never get it.
    end_by_signal(signal);
    errno = saved_errno;
}

}  // namespace

AbortHandler::AbortHandler(int file, int real_stderr) {
    capture_saved.store(real_stderr);
    capture_file.store(file);
    struct sigaction action = {};
    action.sa_handler = pass_on_last_words;
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(SIGABRT, &action, &previous_) == 0;
}

AbortHandler::~AbortHandler() {
    if (installed_) {
        ::sigaction(SIGABRT, &previous_, nullptr);
    }
    capture_file.store(-1);
    capture_saved.store(-1);
}

}  // namespace tavek::host
