// SPDX-License-Identifier: Apache-2.0
#include "files.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "failure.hpp"

namespace tavek::host {
namespace {

struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

std::string shown(const std::string& path) {
    return path == "-" ? std::string("standard input/output") : "'" + path + "'";
}

template <class Bytes>
Bytes read_into(const std::string& path) {
    FilePtr owned;
    std::FILE* f = stdin;
    if (path != "-") {
        owned.reset(std::fopen(path.c_str(), "rb"));
        if (!owned) {
            exit_with_failure("cannot read " + shown(path) + ": " + std::strerror(errno));
        }
        f = owned.get();
    }
    // Unbuffered, so that no stdio buffer keeps a copy of a secret.
    std::setvbuf(f, nullptr, _IONBF, 0);
    Bytes bytes;
    std::uint8_t chunk[4096];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (n < sizeof chunk) {
            break;
        }
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (std::ferror(f)) {
        exit_with_failure("cannot read " + shown(path) + ": " + std::strerror(errno));
    }
    return bytes;
}

FilePtr open_for_writing(const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        exit_with_failure("cannot write " + shown(path) + ": " + std::strerror(errno));
    }
    // O_CREAT's mode applies only to a new file; an existing one is narrowed.
    if ((mode & 0077) == 0 && ::fchmod(fd, mode) != 0) {
        const int error = errno;
        ::close(fd);
        exit_with_failure("cannot write " + shown(path) + ": " + std::strerror(error));
    }
    FilePtr file(::fdopen(fd, "wb"));
    if (!file) {
        const int error = errno;
        ::close(fd);
        exit_with_failure("cannot write " + shown(path) + ": " + std::strerror(error));
    }
    return file;
}

// Straight to the descriptor, so that no stdio buffer keeps a copy.
void write_unbuffered(int fd, const std::string& path, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            exit_with_failure("cannot write " + shown(path) + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

void write_to(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    const bool secret = (mode & 0077) == 0;
    if (secret && path == "-") {
        if (std::fflush(stdout) != 0) {
            exit_with_failure("cannot write " + shown(path) + ": " + std::strerror(errno));
        }
        write_unbuffered(STDOUT_FILENO, path, bytes);
        return;
    }
    FilePtr owned;
    std::FILE* f = stdout;
    if (path != "-") {
        owned = open_for_writing(path, mode);
        f = owned.get();
        // Unbuffered, so that no stdio buffer keeps a copy of a secret.
        if (secret) {
            std::setvbuf(f, nullptr, _IONBF, 0);
        }
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const bool flushed = std::fflush(f) == 0;
    if (!written || !flushed) {
        exit_with_failure("cannot write " + shown(path) + ": " + std::strerror(errno));
    }
    if (owned && std::fclose(owned.release()) != 0) {
        exit_with_failure("cannot write " + shown(path) + ": " + std::strerror(errno));
    }
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::string& path) { return read_into<std::vector<std::uint8_t>>(path); }

SecretBytes read_secret_file(const std::string& path) { return read_into<SecretBytes>(path); }

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) { write_to(path, bytes, 0666); }

void write_secret_file(const std::string& path, std::span<const std::uint8_t> bytes) { write_to(path, bytes, 0600); }

void write_file(const std::string& path, const std::string& text) {
    write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tavek::host
