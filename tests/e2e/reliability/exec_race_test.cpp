// SPDX-License-Identifier: Apache-2.0
// A host that forks and execs on one thread while another calls the
// plug-in: no child may inherit the TPM descriptor. On /dev/tpm0 such a
// child would block every later call for as long as it lives; on
// /dev/tpmrm0 it would hand TPM access to a process that may have dropped
// privileges. The child is a checker that reports whether it holds a
// descriptor on a TPM node.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "e2e_checks.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

struct Races {
    unsigned children = 0;
    unsigned holding_the_tpm = 0;
    unsigned calls = 0;
};

// Runs `call` `rounds` times on one thread while another forks and execs
// the checker as fast as it can.
Races race(const std::function<bool()>& call, unsigned rounds) {
    Races out;
    std::atomic<bool> done{false};
    std::thread spawner([&] {
        while (!done.load()) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::execl(TAVEK_FD_CHECKER, TAVEK_FD_CHECKER, static_cast<char*>(nullptr));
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
    TAVEK_NEED_HARNESS();
    struct Case {
        const char* name;
        std::function<bool()> call;
        unsigned rounds;
    };
    const Case cases[] = {
        {"probe", [] { return tavek_tpm_available() == 1; }, 3000},
        {"seal", [] { return seal(bytes_of("race")).ok(); }, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Races r = race(c.call, c.rounds);
        std::printf("%s: %u calls, %u children, %u held the TPM\n", c.name, r.calls, r.children, r.holding_the_tpm);
        EXPECT_EQ(r.calls, c.rounds);
        EXPECT_GT(r.children, 0u);
        EXPECT_EQ(r.holding_the_tpm, 0u);
        swtpm::clear_wire_logs();
    }
}

}  // namespace
}  // namespace tavek::testing
