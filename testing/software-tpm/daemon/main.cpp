// SPDX-License-Identifier: Apache-2.0
// tavek-swtpm-fuse: starts swtpm and serves it as TPM device files on a FUSE
// mount, with wire logs, fault injection and a handle census.
//
//   tavek-swtpm-fuse --mount DIR --state DIR --swtpm-log FILE
//                    [--swtpm PATH] [--deny-tpmrm0] [--tpm0-open-waits] [--ready FIFO] [--debug]
//                    [--nv-buffer SIZE] [--latency TIMES] [--warn LIST] [--response-timeout MS]
//
// --nv-buffer, --latency and --warn set up stages of the command path
// (path/stage_list.cpp); each stage takes its own option.
// Runs in the foreground until SIGTERM/SIGINT/SIGHUP or until the mount goes
// away; then unmounts, shuts the TPM down so its state is written, and ends.

#include "control/control_text.hpp"
#include "fuse/harness_fs.hpp"
#include "harness/stage_list.hpp"
#include "stages/tpm/swtpm_link.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct Options {
    std::string mount;
    std::string state;
    std::string swtpm_log;
    std::string swtpm = "swtpm";
    std::string ready;
    tavek::swtpm::NodeOptions nodes;
    bool debug = false;
    int response_timeout_ms = 60'000;
    // The stages' options: the stage and the value last given.
    std::vector<std::pair<tavek::swtpm::StageModule*, std::string>> stage_options;
};

int usage() {
    std::fprintf(stderr,
                 "usage: tavek-swtpm-fuse --mount DIR --state DIR --swtpm-log FILE [--swtpm PATH]\n"
                 "                        [--deny-tpmrm0] [--tpm0-open-waits] [--ready FIFO] [--debug]\n"
                 "                        [--nv-buffer SIZE] [--latency TIMES] [--warn LIST]\n"
                 "                        [--response-timeout MS]\n");
    return 2;
}

tavek::swtpm::StageModule* stage_taking(tavek::swtpm::StageList& stages, std::string_view option) {
    for (const auto& stage : stages) {
        if (!stage->option().empty() && stage->option() == option) {
            return stage.get();
        }
    }
    return nullptr;
}

bool parse(int argc, char** argv, tavek::swtpm::StageList& stages, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                return false;
            }
            out = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--mount") {
            ok = value(o.mount);
        } else if (a == "--state") {
            ok = value(o.state);
        } else if (a == "--swtpm-log") {
            ok = value(o.swtpm_log);
        } else if (a == "--swtpm") {
            ok = value(o.swtpm);
        } else if (a == "--ready") {
            ok = value(o.ready);
        } else if (tavek::swtpm::StageModule* stage = stage_taking(stages, a)) {
            std::string v;
            ok = value(v);
            std::erase_if(o.stage_options, [stage](const auto& given) { return given.first == stage; });
            o.stage_options.emplace_back(stage, std::move(v));
        } else if (a == "--response-timeout") {
            std::string ms;
            auto n = value(ms) ? tavek::swtpm::parse_number(ms) : std::nullopt;
            ok = n && *n >= 1 && *n <= 3'600'000;
            o.response_timeout_ms = ok ? static_cast<int>(*n) : 0;
        } else if (a == "--deny-tpmrm0") {
            o.nodes.deny_tpmrm0 = true;
        } else if (a == "--tpm0-open-waits") {
            o.nodes.tpm0_open_waits = true;
        } else if (a == "--debug") {
            o.debug = true;
        } else {
            ok = false;
        }
        if (!ok) {
            return false;
        }
    }
    return !o.mount.empty() && !o.state.empty() && !o.swtpm_log.empty();
}

// Tells the harness script that the mount is up, or why it is not.
void report(const std::string& fifo, const std::string& line) {
    if (fifo.empty()) {
        return;
    }
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        std::perror("tavek-swtpm-fuse: ready fifo");
    }
    close(fd);
}

int fail(const Options& o, const std::string& message) {
    std::fprintf(stderr, "tavek-swtpm-fuse: %s\n", message.c_str());
    report(o.ready, "error " + message);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    tavek::swtpm::StageList stages = tavek::swtpm::logged_stages();
    Options o;
    if (!parse(argc, argv, stages, o)) {
        return usage();
    }
    std::string error;
    for (auto& [stage, value] : o.stage_options) {
        if (!stage->take_option(value, error)) {
            return fail(o, error);
        }
    }

    tavek::swtpm::SwtpmLink tpm;
    tpm.set_response_timeout(o.response_timeout_ms);
    if (!tpm.start(o.swtpm, o.state, o.swtpm_log, error)) {
        return fail(o, "swtpm: " + error);
    }

    tavek::swtpm::HarnessFs harness(tpm, o.nodes, stages);

    // Every user of the namespace may use the files, as far as their modes
    // allow (the kernel checks them): a program run as root that drops to
    // a service user reaches the TPM as that user, as it would through a
    // kernel node of group tss. The files are in the run's own mount
    // namespace: only its processes reach them (and whoever may trace one of
    // them, through /proc/PID/root).
    std::vector<const char*> fuse_argv = {argv[0], "-o",
                                          "fsname=tavek-swtpm,subtype=tavek-swtpm,allow_other,default_permissions"};
    if (o.debug) {
        fuse_argv.push_back("-d");
    }
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), const_cast<char**>(fuse_argv.data()));
    // libfuse copies the arguments into memory of its own when it adds one
    // (as it does for allow_other); the copy is ours to free.
    const std::unique_ptr<fuse_args, decltype(&fuse_opt_free_args)> args_copy(&args, &fuse_opt_free_args);
    fuse_session* se =
        fuse_session_new(&args, &tavek::swtpm::HarnessFs::operations(), sizeof(fuse_lowlevel_ops), &harness);
    if (!se) {
        return fail(o, "fuse_session_new failed");
    }
    if (fuse_set_signal_handlers(se) != 0) {
        fuse_session_destroy(se);
        return fail(o, "cannot install signal handlers");
    }
    if (fuse_session_mount(se, o.mount.c_str()) != 0) {
        fuse_remove_signal_handlers(se);
        fuse_session_destroy(se);
        return fail(o, "cannot mount FUSE on " + o.mount);
    }
    report(o.ready, "ready");

    int rc = fuse_session_loop(se);

    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    tpm.stop();
    return rc < 0 ? 1 : 0;
}
