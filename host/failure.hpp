#pragma once
// How a command gives up: it throws a Failure, and main() prints the one
// line "tavek-tpm: <message>" on standard error and exits with the code.
#include <stdexcept>
#include <string>

namespace tavek::host {

enum ExitCode : int {
    exit_ok = 0,
    exit_failed = 1,  // the operation or a check failed
    exit_usage = 2,   // the command line is wrong
};

class Failure : public std::runtime_error {
public:
    Failure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

[[noreturn]] inline void fail(const std::string& message) { throw Failure(exit_failed, message); }
[[noreturn]] inline void usage_error(const std::string& message) { throw Failure(exit_usage, message); }

}  // namespace tavek::host
