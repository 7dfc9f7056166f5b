// SPDX-License-Identifier: Apache-2.0
#include "swtpm_link.hpp"

#include "wire.hpp"

#include <tss2/tss2_tpm2_types.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace tavek::swtpm {
namespace {

constexpr size_t max_response_size = 8192;

bool wait_for_exit(pid_t pid, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        timespec ts{0, 10'000'000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

}  // namespace

SwtpmLink::~SwtpmLink() { stop(); }

bool SwtpmLink::start(const std::string& swtpm, const std::string& state_dir, const std::string& log_file,
                      std::string& error) {
    int sv[2];
    // SEQPACKET keeps command and response boundaries: one send, one recv.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    const std::string tpmstate = "dir=" + state_dir;
    const std::string log = "file=" + log_file + ",level=1";
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        close(sv[0]);
        close(sv[1]);
        return false;
    }
    if (pid == 0) {
        // The TPM must not outlive the daemon, whatever kills it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        if (dup2(sv[1], 3) < 0) {
            _exit(127);  // dup2 clears FD_CLOEXEC on fd 3
        }
        const char* argv[] = {
            swtpm.c_str(), "chardev",        "--tpm2", "--fd",      "3",    "--flags", "not-need-init,startup-clear",
            "--tpmstate",  tpmstate.c_str(), "--log",  log.c_str(), nullptr};
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(sv[1]);
    fd_ = sv[0];
    pid_ = pid;
    return true;
}

std::expected<std::vector<std::uint8_t>, SwtpmLink::Failure> SwtpmLink::receive() {
    pollfd pfd{fd_, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&pfd, 1, timeout_ms_);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        return std::unexpected(Failure{ETIME, "no answer within " + std::to_string(timeout_ms_) + " ms"});
    }
    if (ready < 0) {
        return std::unexpected(Failure{EIO, std::string("poll: ") + std::strerror(errno)});
    }
    std::vector<std::uint8_t> response(max_response_size);
    ssize_t got = 0;
    do {
        got = recv(fd_, response.data(), response.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return std::unexpected(Failure{
            EIO, got == 0 ? std::string("swtpm closed its line") : std::string("recv: ") + std::strerror(errno)});
    }
    response.resize(static_cast<size_t>(got));
    return response;
}

bool SwtpmLink::drain_late_answers(Failure& failure) {
    while (owed_ > 0) {
        auto late = receive();
        if (!late) {
            failure = {late.error().error,
                       "swtpm has still not answered a command given up on earlier (" + late.error().text + ")"};
            return false;
        }
        --owed_;  // the answer of a command whose client was told it failed
    }
    return true;
}

std::expected<std::vector<std::uint8_t>, SwtpmLink::Failure> SwtpmLink::transact(
    std::span<const std::uint8_t> command) {
    if (fd_ < 0) {
        return std::unexpected(Failure{EIO, "swtpm is not running"});
    }
    Failure failure;
    if (!drain_late_answers(failure)) {
        return std::unexpected(failure);
    }
    ssize_t sent = 0;
    do {
        sent = send(fd_, command.data(), command.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(command.size())) {
        return std::unexpected(Failure{
            EIO, sent < 0 ? std::string("send: ") + std::strerror(errno) : std::string("send: command cut short")});
    }
    auto response = receive();
    if (!response && response.error().error == ETIME) {
        ++owed_;
    }
    return response;
}

void SwtpmLink::stop() {
    if (fd_ >= 0) {
        Writer body;
        body.u16(TPM2_SU_CLEAR);
        auto params = body.take();
        // Whatever the answer, the line closes: swtpm writes its state as
        // it ends either way.
        (void)transact(build_command(tag_no_sessions, TPM2_CC_Shutdown, params));
        close(fd_);
        fd_ = -1;
    }
    if (pid_ > 0) {
        // swtpm ends when its line closes; give it a moment to write its state.
        if (!wait_for_exit(pid_, 3000)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
}

}  // namespace tavek::swtpm
