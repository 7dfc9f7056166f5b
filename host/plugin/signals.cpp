// SPDX-License-Identifier: Apache-2.0
#include "signals.hpp"

#include <pthread.h>

#include <cerrno>

#include "outputs/files.hpp"

namespace tavek::host {
namespace {

// Ends the process by the signal that reached it once uncommitted outputs are removed, and lets a
// scope put such signals off. This one list feeds the installed handlers, the mask they run under
// and HeldSignals, so a signal added here is covered by all three. HeldSignals only delays
// delivery; what happens then is up to the action install_signal_handling left in place.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t ending_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : ending_signals) {
        sigaddset(&set, signal);
    }
    return set;
}

extern "C" void on_ending_signal(int signal) { end_by_signal(signal); }

}  // namespace

void end_by_signal(int signal) noexcept {
    const int saved_errno = errno;
    remove_uncommitted_outputs();
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    ::raise(signal);
    errno = saved_errno;
}

void install_signal_handling() {
    for (const int signal : ending_signals) {
        struct sigaction current = {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;  // nohup, or a background job of a shell without job control
        }
        struct sigaction action = {};
        action.sa_handler = on_ending_signal;
        // The others wait while one removes the files.
        action.sa_mask = ending_set();
        ::sigaction(signal, &action, nullptr);
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

HeldSignals::HeldSignals() {
    const sigset_t set = ending_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

// A pending signal is delivered as the old mask returns. Inside an outer HeldSignals that mask
// still blocks it, so it waits for the outermost one.
HeldSignals::~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace tavek::host
