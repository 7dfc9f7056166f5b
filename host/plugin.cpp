// SPDX-License-Identifier: Apache-2.0
#include "plugin.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <utility>

#include "build_tree.hpp"
#include "failure.hpp"
#include "files.hpp"

// Set by the build: the plug-in directory relative to the install prefix,
// this program's directory relative to the prefix, and the install prefix.
#ifndef TAVEK_PLUGIN_DIR
#error "TAVEK_PLUGIN_DIR must be defined by the build"
#endif

namespace tavek::host {
namespace {

constexpr const char* plugin_file_name = "libtavek_tpm_plugin_diag.so";

// Whether the plug-in loaded last is the diagnostic twin, which gives a
// reason for every failure it can see.
bool diagnostic_loaded = false;

// Follows the kernel's link to the running executable, so the answer does not depend on the
// working directory or on how the program was started. Any error gives nullopt, and the caller
// goes on without this directory.
std::optional<std::filesystem::path> own_directory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return exe.parent_path();
}

}  // namespace

std::vector<std::string> plugin_candidates() {
    std::vector<std::string> paths;
    if (auto built = build_tree_plugin()) {
        paths.push_back(std::move(*built));
        return paths;
    }
    const auto dir = own_directory();
    if (dir) {
        // <prefix>/bin/tavek-tpm -> <prefix>/<plugin dir>/libtavek_tpm_plugin.so
        const auto prefix = (*dir / TAVEK_BIN_TO_PREFIX).lexically_normal();
        paths.push_back((prefix / TAVEK_PLUGIN_DIR / plugin_file_name).lexically_normal().string());
    }
    paths.push_back((std::filesystem::path(TAVEK_INSTALL_PREFIX) / TAVEK_PLUGIN_DIR / plugin_file_name)
                        .lexically_normal()
                        .string());
    if (paths.size() == 2 && paths[0] == paths[1]) {
        paths.pop_back();
    }
    return paths;
}

Plugin Plugin::load(const std::string& path) {
    std::string chosen = path;
    if (chosen.empty()) {
        const auto candidates = plugin_candidates();
        for (const auto& candidate : candidates) {
            if (::access(candidate.c_str(), F_OK) == 0) {
                chosen = candidate;
                break;
            }
        }
        if (chosen.empty()) {
            std::string list;
            for (const auto& candidate : candidates) {
                list += (list.empty() ? "" : ", ") + candidate;
            }
            exit_with_failure("no plug-in found (looked for " + list + "); name one with --plugin PATH");
        }
    }
    // dlopen searches the library path for a bare name; a host names a file.
    if (chosen.find('/') == std::string::npos) {
        chosen = "./" + chosen;
    }

    void* handle = ::dlopen(chosen.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        exit_with_failure("cannot load plug-in: " + std::string(why != nullptr ? why : chosen));
    }
    Plugin plugin(handle, chosen);
    diagnostic_loaded = std::filesystem::path(chosen).filename() == plugin_file_name;
    const std::int32_t version = plugin.interface_version();
    if (version != supported_interface_version) {
        exit_with_failure("plug-in " + chosen + " has interface version " + std::to_string(version) +
                          ", this host needs " + std::to_string(supported_interface_version));
    }
    return plugin;
}

template <class Fn>
Fn Plugin::symbol(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    // This runs inside the constructor, and a constructor that throws gets no destructor call, so
    // the handle is closed here before the failure is raised.
    if (address == nullptr) {
        ::dlclose(handle_);
        exit_with_failure("plug-in " + path_ + " does not export " + name);
    }
    // dlsym knows nothing of parameter types. The function type chosen in the constructor must
    // agree with the plug-in's interface, since neither compiler nor loader checks it.
    return reinterpret_cast<Fn>(address);
}

// Looks up every function at once, so a plug-in that lacks one fails on loading, and the
// operations need no null checks.
Plugin::Plugin(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {
    abi_version_ = symbol<AbiVersionFn>("tavek_tpm_plugin_abi_version");
    available_ = symbol<AvailableFn>("tavek_tpm_available");
    free_ = symbol<FreeFn>("tavek_tpm_free");
    seal_ = symbol<OneInputFn>("tavek_tpm_seal");
    unseal_ = symbol<OneInputFn>("tavek_tpm_unseal");
    signer_create_ = symbol<NoInputFn>("tavek_tpm_signer_create");
    signer_public_ = symbol<OneInputFn>("tavek_tpm_signer_public");
    signer_sign_ = symbol<TwoInputFn>("tavek_tpm_signer_sign");
    ak_create_ = symbol<NoInputFn>("tavek_tpm_ak_create");
    quote_ = symbol<TwoInputFn>("tavek_tpm_quote");
    ek_certificate_ = symbol<NoInputFn>("tavek_tpm_ek_certificate");
}

// Nulls the source's handle so that just one object closes the library. A new function pointer
// member must be added to this list too, or it stays null in the moved-to object.
Plugin::Plugin(Plugin&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      abi_version_(other.abi_version_),
      available_(other.available_),
      free_(other.free_),
      seal_(other.seal_),
      unseal_(other.unseal_),
      signer_create_(other.signer_create_),
      signer_public_(other.signer_public_),
      signer_sign_(other.signer_sign_),
      ak_create_(other.ak_create_),
      quote_(other.quote_),
      ek_certificate_(other.ek_certificate_) {}

// Unloading makes the function pointers invalid. Results already returned are copies and stay
// usable.
Plugin::~Plugin() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

bool loaded_plugin_is_diagnostic() { return diagnostic_loaded; }

namespace {

// Shared by all Plugin objects and replaced on each operation, without locking. The reference from
// last_plugin_events therefore shows new content after the next call.
std::vector<std::string> events_of_last_call;

// The capture of the call in progress, for the abort handler: -1 when none.
std::atomic<int> capture_file{-1};
std::atomic<int> capture_saved{-1};

// The plug-in ends the process with abort() when it cannot go on (out of
// memory). Its last words are then in the capture, not on the terminal;
// this copies them to the real standard error, removes the new files of
// outputs that will never be written, then lets SIGABRT do what
// it always does: the default action is restored and the signal raised
// again, to end the process when the handler returns. Only
// async-signal-safe calls, and errno as it was.
extern "C" void pass_on_last_words(int signal) {
    const int saved_errno = errno;
    const int file = capture_file.load();
    const int saved = capture_saved.load();
    if (file >= 0 && saved >= 0) {
        char chunk[512];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(file, chunk, sizeof chunk, at);
            if (n <= 0 || ::write(saved, chunk, static_cast<std::size_t>(n)) != n) {
                break;
            }
            at += n;
        }
    }
    // The outputs waiting for this call's result will never get it.
    remove_uncommitted_outputs();
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    ::raise(signal);
    errno = saved_errno;
}

// The handler above, installed for the length of one capture only: a
// SIGABRT between two calls finds the action the process had before.
class AbortHandler {
public:
    AbortHandler() {
        struct sigaction action = {};
        action.sa_handler = pass_on_last_words;
        sigemptyset(&action.sa_mask);
        installed_ = ::sigaction(SIGABRT, &action, &previous_) == 0;
    }
    AbortHandler(const AbortHandler&) = delete;
    AbortHandler& operator=(const AbortHandler&) = delete;
    ~AbortHandler() {
        if (installed_) {
            ::sigaction(SIGABRT, &previous_, nullptr);
        }
    }

private:
    struct sigaction previous_ = {};
    bool installed_ = false;
};

// Standard error, sent to an anonymous file for the length of one plug-in
// call. Lines in the plug-in's event format are kept; everything else is
// written on to the real standard error when the call is over.
class StderrCapture {
public:
    StderrCapture() {
        file_ = ::memfd_create("tavek-tpm-stderr", MFD_CLOEXEC);
        if (file_ < 0) {
            return;
        }
        std::fflush(stderr);
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (saved_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) {
            close_all();
            return;
        }
        capture_saved.store(saved_);
        capture_file.store(file_);
        abort_handler_.emplace();
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() { close_all(); }

    // Restores standard error and sorts what was written meanwhile.
    std::vector<std::string> finish() {
        std::vector<std::string> events;
        if (saved_ < 0) {
            return events;
        }
        std::fflush(stderr);
        abort_handler_.reset();
        capture_file.store(-1);
        ::dup2(saved_, STDERR_FILENO);
        std::string text;
        char chunk[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(file_, chunk, sizeof chunk, at);
            if (n <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        std::string others;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            std::string line = text.substr(start, end - start);
            start = end + 1;
            if (is_plugin_event(line)) {
                events.push_back(std::move(line));
            } else {
                others += line + "\n";
            }
        }
        if (!others.empty()) {
            std::fwrite(others.data(), 1, others.size(), stderr);
            std::fflush(stderr);
        }
        close_all();
        return events;
    }

private:
    void close_all() {
        abort_handler_.reset();
        capture_file.store(-1);
        capture_saved.store(-1);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        if (file_ >= 0) {
            ::close(file_);
        }
        file_ = -1;
    }

    int file_ = -1;
    int saved_ = -1;
    std::optional<AbortHandler> abort_handler_;
};

}  // namespace

bool is_plugin_event(const std::string& line) {
    // Built once, on first use. The whole line must match: "ERROR tavek_tpm_plugin::seal: no TPM"
    // does, the same text after a leading blank does not.
    static const std::regex format("^(ERROR|WARN|INFO|DEBUG|TRACE) tavek_tpm_plugin(::[A-Za-z_:]+)?: .*");
    return std::regex_match(line, format);
}

std::string event_message(const std::string& line) {
    // Skips the level, then looks for a colon followed by a blank, which passes over the "::" of a
    // module path. "ERROR tavek_tpm_plugin::seal: no TPM" gives "no TPM", and later colons stay in
    // the message. A line of another shape comes back unchanged.
    const auto space = line.find(' ');
    const auto colon = space == std::string::npos ? space : line.find(": ", space);
    return colon == std::string::npos ? line : line.substr(colon + 2);
}

const std::vector<std::string>& last_plugin_events() { return events_of_last_call; }

// Returns the full line with level and target; event_message reduces it to the text.
std::string last_plugin_reason() {
    for (const auto& line : events_of_last_call) {
        if (line.starts_with("ERROR ")) {
            return line;
        }
    }
    return events_of_last_call.empty() ? std::string() : events_of_last_call.front();
}

// The plug-in writes the slots only on success, so they start null; the
// call is a statement of its own so that the slots are read after it.
template <class Result, class Fn, class... Inputs>
std::optional<Result> Plugin::run(Fn fn, Inputs... inputs) const {
    std::uint8_t* ptr = nullptr;
    std::size_t len = 0;
    StderrCapture capture;
    const std::int32_t status = fn(inputs..., &ptr, &len);
    // Stored before the status is looked at, so the events of a failed call are available to
    // explain it.
    events_of_last_call = capture.finish();
    if (status != 0) {
        return std::nullopt;
    }
    // An empty result carries a placeholder address that must not be read.
    Result bytes = len == 0 ? Result{} : Result(ptr, ptr + len);
    // Gives back the very pointer and length the plug-in handed out, also for an empty result,
    // once the bytes have been copied.
    free_(ptr, len);
    return bytes;
}

bool Plugin::available() const {
    StderrCapture capture;
    const std::int32_t status = available_();
    events_of_last_call = capture.finish();
    // Only 1 means yes; 0, a negative status or any other number counts as not available. The
    // function has no result slots, so it cannot go through run.
    return status == 1;
}

std::optional<Plugin::Bytes> Plugin::seal(In data) const { return run(seal_, data.data(), data.size()); }

// Names SecretBytes explicitly, since the default result type would put the unsealed secret in an
// ordinary vector.
std::optional<SecretBytes> Plugin::unseal(In blob) const { return run<SecretBytes>(unseal_, blob.data(), blob.size()); }

std::optional<Plugin::Bytes> Plugin::signer_create() const { return run(signer_create_); }

std::optional<Plugin::Bytes> Plugin::signer_public(In blob) const {
    return run(signer_public_, blob.data(), blob.size());
}

std::optional<Plugin::Bytes> Plugin::signer_sign(In blob, In msg) const {
    // The blob goes first and the message second. Both pairs have the same types, so the compiler
    // would not notice them swapped; the same holds for the blob and nonce in quote.
    return run(signer_sign_, blob.data(), blob.size(), msg.data(), msg.size());
}

std::optional<Plugin::Bytes> Plugin::ak_create() const { return run(ak_create_); }

std::optional<Plugin::Bytes> Plugin::quote(In blob, In nonce) const {
    return run(quote_, blob.data(), blob.size(), nonce.data(), nonce.size());
}

std::optional<Plugin::Bytes> Plugin::ek_certificate() const { return run(ek_certificate_); }

}  // namespace tavek::host
