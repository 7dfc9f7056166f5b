// SPDX-License-Identifier: Apache-2.0
#include "files.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "failure.hpp"

namespace tavek::host {
namespace {

// Reads whole files or standard input under a byte limit, and replaces files so that the target
// changes in a single step. The read functions share one template and differ in container, limit
// and wording. A write checks the target, fills a new file beside it, sets the mode, flushes and
// closes it, checks the target again and only then renames. Failures end in cannot_read(),
// cannot_write() or a usage error, which throw and never return. The helpers that create and fill
// files report through errno, so it has to be read before another call changes it.
std::string shown(const std::string& path) {
    return path == "-" ? std::string("standard input/output") : "'" + path + "'";
}

[[noreturn]] void cannot_read(const std::string& path, int error) {
    exit_with_failure("cannot read " + shown(path) + ": " + std::strerror(error));
}

[[noreturn]] void cannot_write(const std::string& path, const std::string& why) {
    exit_with_failure("cannot write " + shown(path) + ": " + why);
}

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    // Copying is off because two owners would close the same number twice, the second time perhaps
    // hitting a file opened since.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now, for the caller to see close's own error.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    // -1 when the open failed or close() has run; the destructor then leaves it alone.
    int fd_;
};

// Reads at most `limit` bytes; one byte more is a usage error. Straight
// from the descriptor, so that no stdio buffer keeps a copy of a secret.
template <class Bytes>
Bytes read_into(const std::string& path, InputLimit limit) {
    std::optional<Descriptor> owned;
    int fd = STDIN_FILENO;
    if (path != "-") {
        owned.emplace(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (owned->get() < 0) {
            cannot_read(path, errno);
        }
        fd = owned->get();
    }
    Bytes bytes;
    std::uint8_t chunk[4096];
    for (;;) {
        const std::size_t room = limit.bytes + 1 - bytes.size();
        const ssize_t n = ::read(fd, chunk, std::min(room, sizeof chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            OPENSSL_cleanse(chunk, sizeof chunk);
            cannot_read(path, error);
        }
        if (n == 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (bytes.size() > limit.bytes) {
            OPENSSL_cleanse(chunk, sizeof chunk);
            exit_with_usage_error(shown(path) + " holds more than " + std::to_string(limit.bytes) +
                                  " bytes, the limit for " + limit.what +
                                  (limit.note != nullptr ? std::string("; ") + limit.note : std::string()));
        }
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return bytes;
}

std::string errno_text(int error) { return std::strerror(error); }

// Why an existing target may not be written, or nullopt when it may be
// (or does not exist).
std::optional<std::string> refusal(const std::string& path, Output kind, bool force) {
    struct stat st = {};
    // lstat() looks at the link itself; stat() would follow it and the symbolic link test could
    // never match.
    if (::lstat(path.c_str(), &st) != 0) {
        // A missing parent directory also gives ENOENT and passes here; creating the temporary
        // file then reports it.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return errno_text(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        return "it is a symbolic link; name the file it points to";
    }
    if (S_ISDIR(st.st_mode)) {
        return "it is a directory";
    }
    if (!S_ISREG(st.st_mode)) {
        return "it is not a regular file (a FIFO, socket or device)";
    }
    if (st.st_uid != ::geteuid()) {
        return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if (st.st_nlink > 1) {
        return "it has " + std::to_string(st.st_nlink) +
               " hard links, and replacing it would leave the other names with the old contents";
    }
    // `force` waives only this rule: the checks above still refuse a link, a directory or another
    // user's file.
    if (kind == Output::key_blob && !force) {
        return "it exists and may be the only copy of a key; --force replaces it";
    }
    return std::nullopt;
}

// A bare name such as "key.pub" has an empty parent, which would turn "/." + name into a path at
// the root; "." keeps it in the working directory.
std::string directory_of(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// A new file beside the target, created exclusively and never through a
// link, readable by its owner only.
int create_temporary(const std::string& path, std::string& name) {
    // For "out/key.pub" the name becomes "out/.key.pub.<16 hex digits>.tmp". Sharing the target's
    // directory keeps the later rename within one file system, where it can replace the target in
    // one step.
    const std::string base = std::filesystem::path(path).filename().string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != sizeof random) {
            return -1;
        }
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random));
        name = directory_of(path) + "/." + base + suffix + ".tmp";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another try; any other error goes back with errno set
        // for the caller.
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Loops because write() may accept only part of the data, as on a pipe. On false, errno holds the
// reason.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A write of 0 bytes sets no errno, so one is supplied for the caller's message.
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The names of the new files not yet committed, where a signal handler can
// reach them: no allocation, no lock. A command has at most two outputs.
constexpr std::size_t max_uncommitted = 4;
constexpr std::size_t max_name = 4096;
char uncommitted_names[max_uncommitted][max_name];
std::atomic<bool> uncommitted_used[max_uncommitted];

// The slot of `name`, or -1 when it is too long or all are taken (the file
// is then only removed on the ordinary paths).
int remember_uncommitted(const std::string& name) {
    if (name.size() >= max_name) {
        return -1;
    }
    for (std::size_t slot = 0; slot < max_uncommitted; ++slot) {
        if (!uncommitted_used[slot].load()) {
            std::memcpy(uncommitted_names[slot], name.c_str(), name.size() + 1);
            uncommitted_used[slot].store(true);
            return static_cast<int>(slot);
        }
    }
    return -1;
}

void forget_uncommitted(int slot) {
    if (slot >= 0) {
        uncommitted_used[static_cast<std::size_t>(slot)].store(false);
    }
}

mode_t current_umask() {
    // umask() can only be read by setting it, so the old value is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

void write_to_stdout(std::span<const std::uint8_t> bytes) {
    // Text still buffered in stdio goes out first, or it would appear after these bytes, which
    // bypass the buffer.
    if (std::fflush(stdout) != 0 || !write_all(STDOUT_FILENO, bytes)) {
        cannot_write("-", errno_text(errno));
    }
}

}  // namespace

std::vector<std::uint8_t> read_message(const std::string& path) {
    return read_into<std::vector<std::uint8_t>>(path, {std::numeric_limits<std::size_t>::max() - 1, "a message"});
}

std::vector<std::uint8_t> read_file(const std::string& path, InputLimit limit) {
    return read_into<std::vector<std::uint8_t>>(path, limit);
}

SecretBytes read_secret_file(const std::string& path) { return read_into<SecretBytes>(path, secret_input); }

PendingOutput::PendingOutput(std::string path, Output kind, bool force)
    : path_(std::move(path)), kind_(kind), force_(force) {
    if (path_ == "-") {
        return;
    }
    if (const auto why = refusal(path_, kind_, force_)) {
        cannot_write(path_, *why);
    }
    fd_ = create_temporary(path_, temporary_);
    if (fd_ < 0) {
        const int error = errno;
        temporary_.clear();
        cannot_write(path_,
                     errno_text(error) + " (cannot create a file in the directory '" + directory_of(path_) + "')");
    }
    slot_ = remember_uncommitted(temporary_);
}

PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : path_(std::move(other.path_)),
      kind_(other.kind_),
      force_(other.force_),
      temporary_(std::exchange(other.temporary_, std::string())),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)) {}

PendingOutput::~PendingOutput() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
    forget_uncommitted(slot_);
}

void PendingOutput::commit(std::span<const std::uint8_t> bytes) {
    if (path_ == "-") {
        write_to_stdout(bytes);
        return;
    }
    Descriptor file(std::exchange(fd_, -1));
    // Every failure from here on removes the new file (the destructor);
    // the target is not touched until the rename.
    const mode_t mode = kind_ == Output::public_data ? (0666 & ~current_umask()) : 0600;
    if (!write_all(file.get(), bytes) || ::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0) {
        cannot_write(path_, errno_text(errno));
    }
    if (file.close() != 0) {
        cannot_write(path_, errno_text(errno));
    }
    if (kind_ == Output::key_blob && !force_) {
        // Whatever took the name meanwhile stays: the rename refuses to
        // replace it, so no check can be outrun.
        if (const int error = rename_without_replacing(temporary_.c_str(), path_.c_str()); error != 0) {
            cannot_write(
                path_, error == EEXIST ? refusal(path_, kind_, force_).value_or(errno_text(error)) : errno_text(error));
        }
    } else {
        // A target planted in the meantime is refused too; a link put in
        // its place after this check is replaced by the rename, never
        // followed.
        if (const auto why = refusal(path_, kind_, force_)) {
            cannot_write(path_, *why);
        }
        if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
            cannot_write(path_, errno_text(errno));
        }
    }
    temporary_.clear();
    forget_uncommitted(std::exchange(slot_, -1));
    // The rename itself reaches the disk with the directory.
    Descriptor directory(::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) {
        ::fsync(directory.get());
    }
}

void PendingOutput::commit(const std::string& text) {
    commit(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void write_output(const std::string& path, std::span<const std::uint8_t> bytes, Output kind, bool force) {
    PendingOutput(path, kind, force).commit(bytes);
}

void write_output(const std::string& path, const std::string& text, Output kind) {
    PendingOutput(path, kind).commit(text);
}

void remove_uncommitted_outputs() {
    for (std::size_t slot = 0; slot < max_uncommitted; ++slot) {
        if (uncommitted_used[slot].load()) {
            ::unlink(uncommitted_names[slot]);
        }
    }
}

int rename_without_replacing(const char* from, const char* to, Rename2 rename2) {
    const int moved = rename2 != nullptr ? rename2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE)
                                         : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    if (moved == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A second name fails if the target exists; then the first goes.
    if (::link(from, to) != 0) {
        return errno;
    }
    ::unlink(from);
    return 0;
}

}  // namespace tavek::host
