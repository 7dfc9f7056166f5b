// SPDX-License-Identifier: Apache-2.0
// tavek-bench: the benchmark programs of bench/run, one per sub-command.
// They expect the software-TPM harness (or a real TPM) at /dev/tpmrm0.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures.hpp"
#include "programs.hpp"

using namespace bench;

namespace {

// Picks a benchmark program by the first argument and runs it. Programs that time or check calls
// load their inputs from a folder that an earlier fixtures run has filled, so that sub-command
// comes first. Those with a CSV argument open the file, pass it to the program and close it
// afterwards. A wrong command or argument count prints the usage text and returns 2, while a file
// that cannot be opened ends the process with 1.
int usage() {
    std::fprintf(stderr,
                 "usage: tavek-bench fixtures DIR\n"
                 "       tavek-bench check DIR\n"
                 "       tavek-bench impls\n"
                 "       tavek-bench calls DIR ITERATIONS WARMUP OUT.csv\n"
                 "       tavek-bench callgrind DIR plugin|plugin_esys|baseline OP CALLS\n"
                 "       tavek-bench bridge ROUND_TRIPS OUT.csv\n"
                 "       tavek-bench sign-scaling DIR MAX_BYTES OUT.csv\n");
    return 2;
}

std::FILE* open_csv(const std::string& path) {
    std::FILE* csv = std::fopen(path.c_str(), "w");
    if (csv == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return csv;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    // Each branch tests the name together with the exact argument count, so a known command with a
    // missing argument falls through to the usage text.
    if (command == "fixtures" && argc == 3) {
        save_fixtures(make_fixtures(), argv[2]);
    } else if (command == "impls" && argc == 2) {
        for (Impl impl : timed_impls()) {
            std::printf("%s\n", impl_name(impl));
        }
    } else if (command == "check" && argc == 3) {
        check_same_work(load_fixtures(argv[2]));
    } else if (command == "calls" && argc == 6) {
        // Opened before the measurement, so a bad path fails at once. Mode "w" empties an existing
        // file.
        std::FILE* csv = open_csv(argv[5]);
        time_calls(load_fixtures(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), csv);
        std::fclose(csv);
    } else if (command == "callgrind" && argc == 6) {
        const Operation* op = find_operation(argv[4]);
        const std::string impl = argv[3];
        // An unknown name also ends up as baseline here; the next test compares the text again and
        // rejects it.
        const Impl which = impl == "plugin" ? Impl::plugin : impl == "plugin_esys" ? Impl::plugin_esys : Impl::baseline;
        if (op == nullptr || (impl != "plugin" && impl != "baseline" && impl != "plugin_esys") ||
            (which == Impl::plugin_esys && plugin_api(which) == nullptr)) {
            return usage();
        }
        callgrind_calls(load_fixtures(argv[2]), *op, which, std::atoi(argv[5]));
    } else if (command == "bridge" && argc == 4) {
        std::FILE* csv = open_csv(argv[3]);
        time_bridge(std::atoi(argv[2]), csv);
        std::fclose(csv);
    } else if (command == "sign-scaling" && argc == 5) {
        std::FILE* csv = open_csv(argv[4]);
        sign_scaling(load_fixtures(argv[2]), std::strtoull(argv[3], nullptr, 10), csv);
        std::fclose(csv);
    } else {
        return usage();
    }
    return 0;
}
