// SPDX-License-Identifier: Apache-2.0
#pragma once
// How a command gives up: exit_with_failure() and exit_with_usage_error()
// throw a Failure, which main() turns into the exit: it prints the one
// line "tavek-tpm: <message>" on standard error and exits with the code. A
// failed plug-in call adds the plug-in's reason and at most one hint, each
// on a line of its own after that one.
#include <stdexcept>
#include <string>
#include <vector>

namespace tavek::host {

enum ExitCode : int {
    exit_ok = 0,
    exit_failed = 1,  // the operation or a check failed
    exit_usage = 2,   // the command line is wrong
};

class Failure : public std::runtime_error {
public:
    Failure(int code, const std::string& message, std::vector<std::string> more_lines = {})
        : std::runtime_error(message), code_(code), more_lines_(std::move(more_lines)) {}
    int code() const noexcept { return code_; }
    const std::vector<std::string>& more_lines() const noexcept { return more_lines_; }

private:
    int code_;
    std::vector<std::string> more_lines_;
};

[[noreturn]] inline void exit_with_failure(const std::string& message) { throw Failure(exit_failed, message); }
[[noreturn]] inline void exit_with_usage_error(const std::string& message) { throw Failure(exit_usage, message); }

}  // namespace tavek::host
