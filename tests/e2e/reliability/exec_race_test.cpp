// SPDX-License-Identifier: Apache-2.0
// A host that forks and execs on one thread while another calls the
// plug-in: no child may inherit the TPM descriptor. On /dev/tpm0 such a
// child would block every later call for as long as it lives; on
// /dev/tpmrm0 it would hand TPM access to a process that may have dropped
// privileges. The child is this program again, as a checker that reports
// whether it holds a descriptor on a TPM node. Runs on the harness and on
// the kernel's nodes (testing/kernel-vm).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "e2e_checks.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

constexpr const char* checker_variable = "TAVEK_TPM_FD_CHECK";

// Whether this process holds a descriptor open on /dev/tpmrm0 or /dev/tpm0.
bool holds_a_tpm_descriptor() {
    std::error_code error;
    std::vector<std::filesystem::path> nodes;
    for (const char* node : {"/dev/tpmrm0", "/dev/tpm0"}) {
        std::filesystem::path target = std::filesystem::canonical(node, error);
        if (!error) {
            nodes.push_back(target);
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && std::find(nodes.begin(), nodes.end(), target) != nodes.end()) {
            return true;
        }
    }
    return false;
}

// As the exec'd child, report before anything else runs: exit 1 if the TPM
// was inherited, 0 if not.
[[maybe_unused]] const bool checked_as_child = [] {
    if (std::getenv(checker_variable) != nullptr) {
        std::_Exit(holds_a_tpm_descriptor() ? 1 : 0);
    }
    return false;
}();

unsigned rounds(unsigned per_iteration, unsigned usual) {
    const char* iterations = std::getenv("TAVEK_STRESS_ITERATIONS");
    return iterations == nullptr ? usual : per_iteration * static_cast<unsigned>(std::strtoul(iterations, nullptr, 10));
}

struct Races {
    unsigned children = 0;
    unsigned holding_the_tpm = 0;
    unsigned failed_checks = 0;  // the checker did not run
    unsigned calls = 0;
};

// Runs `call` `rounds` times on one thread while another forks and execs
// the checker as fast as it can.
Races race(const std::function<bool()>& call, unsigned rounds) {
    Races out;
    std::atomic<bool> done{false};
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string variable = std::string(checker_variable) + "=1";
    std::thread spawner([&] {
        char* const argv[] = {const_cast<char*>(self.c_str()), nullptr};
        char* const envp[] = {const_cast<char*>(variable.c_str()), nullptr};
        while (!done.load()) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::execve(self.c_str(), argv, envp);
                ::_exit(127);
            }
            if (child < 0) {
                continue;
            }
            int status = 0;
            while (::waitpid(child, &status, 0) < 0) {
            }
            ++out.children;
            out.holding_the_tpm += WIFEXITED(status) && WEXITSTATUS(status) == 1;
            out.failed_checks += !WIFEXITED(status) || WEXITSTATUS(status) > 1;
        }
    });
    for (unsigned i = 0; i < rounds; ++i) {
        out.calls += call();
    }
    done = true;
    spawner.join();
    return out;
}

class ExecRaceTest : public TpmTest {};

TEST_F(ExecRaceTest, NoChildInheritsTheTpm) {
    struct Case {
        const char* name;
        std::function<bool()> call;
        unsigned rounds;
    };
    const Case cases[] = {
        {"probe", [] { return tavek_tpm_available() == 1; }, rounds(500, 3000)},
        {"seal", [] { return seal(bytes_of("race")).ok(); }, rounds(5, 60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Races r = race(c.call, c.rounds);
        std::printf("%s: %u calls, %u children, %u held the TPM\n", c.name, r.calls, r.children, r.holding_the_tpm);
        EXPECT_EQ(r.calls, c.rounds);
        EXPECT_GT(r.children, 0u);
        EXPECT_EQ(r.failed_checks, 0u);
        EXPECT_EQ(r.holding_the_tpm, 0u);
        if (swtpm::harness_available()) {
            swtpm::clear_wire_logs();
        }
    }
}

}  // namespace
}  // namespace tavek::testing
