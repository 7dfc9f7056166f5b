// SPDX-License-Identifier: Apache-2.0
#pragma once
// How tavek-tpm meets the signals that end a process. SIGINT, SIGTERM,
// SIGHUP and SIGQUIT are held while the plug-in works, so that a call
// that has started on the TPM finishes there and flushes what it loaded;
// when the call returns, a signal that came meanwhile ends the process as
// it would have, by that signal (exit status 128 + N), after the new files
// of uncommitted outputs are removed. SIGABRT is left to AbortHandler.
// SIGXFSZ is ignored, so that a file-size limit makes a write fail with
// EFBIG, an error that names the file, instead of ending the process.
#include <csignal>

namespace tavek::host {

// Installs the handlers for the four signals (each one the process does
// not ignore: an ignored signal stays ignored) and ignores SIGXFSZ. Once,
// at the start of main().
void install_signal_handling();

// For a handler of `signal`: removes the new files that will never be
// committed, then lets the signal do what it always does: the default
// action is restored and the signal raised again, to be delivered when the
// handler returns (it is blocked until then). Only async-signal-safe
// calls, and errno as it was.
void end_by_signal(int signal) noexcept;

// The four signals are held (blocked) while one lives, and come when it
// ends. Nests: each restores the mask it found.
class HeldSignals {
public:
    HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    ~HeldSignals();

private:
    sigset_t previous_ = {};
};

}  // namespace tavek::host
