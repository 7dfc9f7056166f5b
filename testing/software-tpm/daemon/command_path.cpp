// SPDX-License-Identifier: Apache-2.0
#include "command_path.hpp"

#include <cerrno>
#include <ctime>

namespace tavek::swtpm {

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void CommandPath::run(Exchange& x) const {
    size_t answered = 0;
    for (; answered < stages_.size(); ++answered) {
        stages_[answered]->on_command(x);
        if (x.refusal != 0) {
            return;
        }
        if (x.response) {
            break;
        }
    }
    if (!x.response) {
        x.refusal = EIO;  // a path without the TPM's stage
        return;
    }
    // The stage that answered does not see its own answer.
    for (size_t i = answered; i-- > 0;) {
        stages_[i]->on_answer(x);
    }
}

}  // namespace tavek::swtpm
