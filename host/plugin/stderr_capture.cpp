// SPDX-License-Identifier: Apache-2.0
#include "stderr_capture.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "plugin_events.hpp"

namespace tavek::host {

// Points descriptor 2 at a memory file, which catches direct writes to the descriptor as well as
// stdio output. The constructor keeps the real standard error in saved_, finish puts it back
// before it reads and sorts the text, and close_all releases both descriptors. A saved_ of -1
// means no capture is running: finish then returns no events, and close_all may run again from the
// destructor.
StderrCapture::StderrCapture() {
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
    abort_handler_.emplace(file_, saved_);
}

std::vector<std::string> StderrCapture::finish() {
    std::vector<std::string> events;
    if (saved_ < 0) {
        return events;
    }
    std::fflush(stderr);
    abort_handler_.reset();
    ::dup2(saved_, STDERR_FILENO);
    std::string text;
    char chunk[4096];
    // Descriptor 2 shared its file offset with file_, so that offset stands behind the written
    // text; pread starts at 0 regardless.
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
            // Text that ended without a newline gains one here.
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

void StderrCapture::close_all() {
    abort_handler_.reset();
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

}  // namespace tavek::host
