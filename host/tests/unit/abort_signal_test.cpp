// SPDX-License-Identifier: Apache-2.0
// Signals and the plug-in's calls. SIGABRT keeps its meaning: the handler
// that passes on the plug-in's last words is there only during a call, so
// a SIGABRT between two calls ends the process as it would without
// tavek-tpm's handler, and one during a call ends it too, with the new
// files of its outputs removed. SIGINT, SIGTERM, SIGHUP and SIGQUIT wait
// for the end of a call, then end the process by the same signal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "outputs/files.hpp"
#include "plugin/plugin.hpp"
#include "plugin/signals.hpp"

namespace tavek::host {
namespace {

namespace fs = std::filesystem;

void call_then_abort_signal() {
    const Plugin plugin = Plugin::load(TAVEK_FAKE_SILENT_PLUGIN);
    const std::vector<std::uint8_t> secret = {1, 2, 3};
    (void)plugin.seal(secret);
    (void)plugin.seal(secret);
    std::raise(SIGABRT);
    std::_Exit(0);  // reached only if the signal was swallowed
}

TEST(AbortSignal, BetweenCallsEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(call_then_abort_signal(), ::testing::KilledBySignal(SIGABRT), "");
}

TEST(AbortSignal, TheActionIsTheDefaultAgainAfterACall) {
    const Plugin plugin = Plugin::load(TAVEK_FAKE_SILENT_PLUGIN);
    const std::vector<std::uint8_t> secret = {1, 2, 3};
    (void)plugin.seal(secret);
    struct sigaction action = {};
    ASSERT_EQ(::sigaction(SIGABRT, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

// A directory for the outputs of the child a death test runs. The child
// runs the test again from its start, in a process of its own: it finds
// the directory the parent made in the environment.
constexpr const char* directory_variable = "TAVEK_SIGNAL_TEST_DIR";

class SignalInCall : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* given = std::getenv(directory_variable)) {
            dir_ = given;
            child_ = true;
            return;
        }
        char pattern[] = "/tmp/tavek-signal-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::setenv(directory_variable, pattern, 1);
    }
    void TearDown() override {
        if (!child_) {
            ::unsetenv(directory_variable);
            fs::remove_all(dir_);
        }
    }
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

    // In the child: as tavek-tpm does, an output opened (named from the
    // start when GetParam()), then a call during which `signal` comes.
    [[noreturn]] void seal_while_signalled(int signal, const char* plugin_path) const {
        install_signal_handling();
        use_named_new_files(GetParam());
        ::setenv("FAKE_PLUGIN_SIGNAL", std::to_string(signal).c_str(), 1);
        PendingOutput out((dir_ / "sealed.blob").string(), Output::key_blob);
        const Plugin plugin = Plugin::load(plugin_path);
        const std::vector<std::uint8_t> secret = {1, 2, 3};
        (void)plugin.seal(secret);
        std::_Exit(0);  // reached only if the signal was swallowed
    }

    fs::path dir_;
    bool child_ = false;
};

INSTANTIATE_TEST_SUITE_P(NewFile, SignalInCall, ::testing::Values(false, true),
                         [](const auto& test_case) { return test_case.param ? "Named" : "Unnamed"; });

TEST_P(SignalInCall, AbortEndsTheProcessAndLeavesNoOutput) {
    EXPECT_EXIT(seal_while_signalled(SIGABRT, TAVEK_FAKE_SIGNAL_PLUGIN), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(entries(), 0u);
}

// The call finishes (its words after the signal reach standard error),
// then the signal ends the process and the output is gone.
TEST_P(SignalInCall, EndingSignalsWaitForTheCall) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        EXPECT_EXIT(seal_while_signalled(signal, TAVEK_FAKE_SIGNAL_PLUGIN), ::testing::KilledBySignal(signal),
                    "the call went on after signal " + std::to_string(signal))
            << strsignal(signal);
        EXPECT_EQ(entries(), 0u) << strsignal(signal);
    }
}

// The plug-in's last words come last, after more than one chunk of
// tpm2-tss's log lines.
TEST_P(SignalInCall, AFatalEndingShowsItsLastLineAfterALongCapture) {
    EXPECT_EXIT(seal_while_signalled(SIGABRT, TAVEK_FAKE_FATAL_PLUGIN), ::testing::KilledBySignal(SIGABRT),
                "line 39 of the log\ntavek-tpm-plugin: fatal: out of memory\n$");
    EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace tavek::host
