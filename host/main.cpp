// SPDX-License-Identifier: Apache-2.0
// tavek-tpm: a host for the tavek TPM plug-in. It loads the plug-in the way
// any host does (dlopen), runs one operation per invocation on files, and
// checks signatures and quotes with OpenSSL the way a relying party would.
#include <sys/prctl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "backend/fatal.hpp"
#include "cli.hpp"
#include "commands/commands.hpp"
#include "failure.hpp"
#include "plugin/plugin.hpp"
#include "plugin/signals.hpp"

#ifndef TAVEK_VERSION
#error "TAVEK_VERSION must be defined by the build"
#endif

using namespace tavek::host;

namespace {

// The command being run, for the prefix of its failure line.
std::string running;

std::vector<Command> all_commands() {
    std::vector<Command> commands;
    for (auto family :
         {probe_commands, selftest_commands, sealing_commands, signing_commands, attestation_commands, blob_commands}) {
        for (auto& command : family()) {
            commands.push_back(std::move(command));
        }
    }
    return commands;
}

void print_overview(std::FILE* to, const std::vector<Command>& commands) {
    std::fprintf(to, "usage: tavek-tpm [--plugin PATH] COMMAND [ARGS]\n");
    std::fprintf(to, "       tavek-tpm --version | --help\n\n");
    std::fprintf(to, "Hardware-backed keys on this machine's TPM 2.0, through the tavek plug-in.\n\n");
    std::fprintf(to, "commands:\n");
    constexpr std::size_t summary_column = 16;
    for (const auto& command : commands) {
        std::string left = "  " + command.name;
        // Pads the name to the summary column but keeps at least one blank after a long one: "
        // selftest" is 10 characters and grows to 16, while a 14-letter name makes 16 and grows to
        // 17. The summary is then wrapped to the width that is left.
        left.resize(std::max(left.size() + 1, summary_column), ' ');
        // Continuation lines start under the summary's first word.
        std::string summary = wrap(command.summary, help_width - left.size(), 0);
        // The search resumes just behind each newline, in the blanks that were put there, so it
        // moves on to the next newline and ends.
        for (std::size_t at = summary.find('\n'); at != std::string::npos; at = summary.find('\n', at + 1)) {
            summary.insert(at + 1, left.size(), ' ');
        }
        std::fprintf(to, "%s%s\n", left.c_str(), summary.c_str());
    }
    std::fprintf(to, "\n%s\n",
                 wrap("'tavek-tpm COMMAND --help' describes a command. On a new machine, run "
                      "'tavek-tpm selftest' first.",
                      help_width, 0)
                     .c_str());
    std::fprintf(to, "\n%s\n",
                 wrap("Without --plugin, tavek-tpm loads the diagnostic plug-in, which prints the "
                      "plug-in's reason when an operation fails; it looks for it in this order:",
                      help_width, 0)
                     .c_str());
    // Prints the list that Plugin::load searches, so the help shows the real paths for this
    // executable.
    for (const auto& path : plugin_candidates()) {
        std::fprintf(to, "  %s\n", path.c_str());
    }
    std::fprintf(to, "\n%s\n",
                 wrap("tpm2-tss's own log lines are shown only when TSS2_LOG is set "
                      "(e.g. TSS2_LOG=all+warning). At debug or trace level they show "
                      "secrets and key material.",
                      help_width, 0)
                     .c_str());
    std::fprintf(to, "\nexit status: 0 success, 1 the operation or a check failed, 2 usage error\n");
}

// The host's version, and the plug-in it would load with its interface.
int print_version(const std::string& plugin_path) {
    std::printf("tavek-tpm %s\n", TAVEK_VERSION);
    // Pushes the host's version out before the plug-in is loaded, so that it is shown even when
    // loading fails.
    std::fflush(stdout);
    const Plugin plugin = Plugin::load(plugin_path);
    std::printf("plug-in: %s\n", plugin.path().c_str());
    std::printf("interface version: %d\n", plugin.interface_version());
    return exit_ok;
}

int run(int argc, char** argv) {
    const auto commands = all_commands();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string plugin_path;
    std::size_t i = 0;
    // Only --plugin, --version and --help may come before the command name.
    bool version = false;
    while (i < args.size() && args[i].starts_with("-")) {
        // Help wins as soon as it is reached: later arguments are not looked at, and no plug-in is
        // loaded.
        if (args[i] == "--help" || args[i] == "-h") {
            print_overview(stdout, commands);
            return exit_ok;
        }
        // Sets a flag instead of printing at once, so that a --plugin given after --version still
        // decides which plug-in is reported.
        if (args[i] == "--version") {
            version = true;
            i += 1;
            continue;
        }
        if (args[i] == "--plugin") {
            if (i + 1 == args.size()) {
                exit_with_usage_error("--plugin needs a value PATH");
            }
            plugin_path = args[i + 1];
            i += 2;
        } else if (args[i].starts_with("--plugin=")) {
            // Cuts off the 9 characters of "--plugin=", so "--plugin=/tmp/x.so" gives "/tmp/x.so".
            // An empty path, given or left as it was, makes Plugin::load search the candidates. If
            // the option is repeated, the last one counts.
            plugin_path = args[i].substr(9);
            i += 1;
        } else {
            exit_with_usage_error("unknown option " + args[i] + " (see tavek-tpm --help)");
        }
    }
    if (version) {
        if (i != args.size()) {
            exit_with_usage_error("--version takes no command");
        }
        return print_version(plugin_path);
    }
    if (i == args.size()) {
        exit_with_usage_error(
            "usage: tavek-tpm [--plugin PATH] COMMAND [ARGS] ('tavek-tpm --help' lists the commands)");
    }
    const std::string& name = args[i];
    for (const auto& command : commands) {
        if (command.name != name) {
            continue;
        }
        // Set before the arguments are parsed, so that a Failure thrown by Invocation also names
        // the command. Errors found earlier in this function have no such prefix.
        running = name;
        // The command receives what follows its name; an option such as --plugin placed there is
        // an argument of the command and is not handled by the loop above.
        Invocation call(command, std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()),
                        plugin_path);
        if (call.help_requested()) {
            std::fputs(command_help(command).c_str(), stdout);
            return exit_ok;
        }
        return command.run(call);
    }
    // Control must not come back from this call, since the function has no value to return after
    // it.
    exit_with_usage_error("unknown command '" + name + "' (see tavek-tpm --help)");
}

// tpm2-tss's debug and trace levels log command and response buffers,
// unsealed secrets among them.
void warn_of_verbose_tss_log() {
    // Must run before main sets its own default, so that the value seen here is the user's.
    const char* setting = std::getenv("TSS2_LOG");
    if (setting == nullptr) {
        return;
    }
    std::string text(setting);
    // Lower-cases a copy so that "ESYS+DEBUG" is matched too; the warning prints the setting as
    // the user wrote it. Taking unsigned char keeps bytes above 127 from reaching tolower as
    // negative values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text.find("debug") != std::string::npos || text.find("trace") != std::string::npos) {
        std::fprintf(stderr,
                     "tavek-tpm: warning: TSS2_LOG=%s logs at debug or trace level, which shows secrets and key "
                     "material on standard error\n",
                     setting);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The blob code this program shares with the plug-in ends the process
    // on exhausted memory; the line it leaves names this program.
    tavek::set_fatal_program("tavek-tpm");
    // Secrets pass through this process (what seal reads, what unseal
    // returns): no core dump of it, and no ptrace by other processes of
    // the same user, as ssh-agent and gpg-agent do. Before anything else.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        std::fprintf(stderr, "tavek-tpm: warning: cannot make this process non-dumpable: %s\n", std::strerror(errno));
    }
    // Before any output is opened: a signal then removes what a command
    // has not committed, and a file-size limit is an ordinary error.
    install_signal_handling();
    // tpm2-tss logs its own errors to standard error unless told not to; a
    // host reports failures itself. TSS2_LOG set by the user is kept.
    warn_of_verbose_tss_log();
    ::setenv("TSS2_LOG", "all+none", 0);
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        std::fflush(stdout);
        const std::string prefix = running.empty() ? "" : running + ": ";
        std::fprintf(stderr, "tavek-tpm: %s%s\n", prefix.c_str(), failure.what());
        for (const auto& line : failure.more_lines()) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        return failure.code();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tavek-tpm: internal error: %s\n", e.what());
        return exit_failed;
    }
}
