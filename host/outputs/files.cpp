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
#include "plugin/signals.hpp"

namespace tavek::host {
namespace {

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
// (or does not exist). `exists` tells which.
std::optional<std::string> refusal(int directory, const std::string& name, Output kind, bool force,
                                   bool* exists = nullptr) {
    struct stat st = {};
    if (exists != nullptr) {
        *exists = false;
    }
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return errno_text(errno);
    }
    if (exists != nullptr) {
        *exists = true;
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
    if (kind == Output::key_blob && !force) {
        return "it exists and may be the only copy of a key; --force replaces it";
    }
    if (kind == Output::public_area && !force) {
        return "it exists and may be the public area of a key kept beside it; --force replaces it";
    }
    return std::nullopt;
}

std::string directory_of(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// A name for a new file beside `name` that no one has yet (to the odds of
// 64 random bits), short enough for any name the directory takes.
std::optional<std::string> fresh_name(const std::string& name) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) {
        return std::nullopt;
    }
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random));
    // ".", the name cut to 200 bytes, 17 of suffix and ".tmp": at most 222,
    // below NAME_MAX (255).
    return "." + name.substr(0, 200) + suffix + ".tmp";
}

// A new named file beside the target, created exclusively and never
// through a link, readable by its owner only.
int create_named(int directory, const std::string& name, std::string& created) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = fresh_name(name);
        if (!candidate) {
            return -1;
        }
        const int fd =
            ::openat(directory, candidate->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            created = *candidate;
        }
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Gives the unnamed file `fd` the name `name` in `directory`; fails with
// EEXIST if the name is taken. Through /proc/self/fd, as linkat() with
// AT_EMPTY_PATH needs a capability; with it where /proc is not mounted.
int link_unnamed(int fd, int directory, const char* name) {
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc_path, directory, name, AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    const int error = errno;
    if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0 &&
        ::linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) {
        return 0;
    }
    return error;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The named new files not yet committed, where a signal handler can reach
// them: no allocation, no lock. A command has at most two outputs.
constexpr std::size_t max_uncommitted = 4;
constexpr std::size_t max_name = 256;
struct Uncommitted {
    std::atomic<bool> used{false};
    int directory = -1;
    char name[max_name] = {};
};
Uncommitted uncommitted[max_uncommitted];

// The slot of `name`, or -1 when all are taken (the file is then only
// removed on the ordinary paths).
int remember_uncommitted(int directory, const std::string& name) {
    if (name.size() >= max_name) {
        return -1;
    }
    for (std::size_t slot = 0; slot < max_uncommitted; ++slot) {
        if (!uncommitted[slot].used.load()) {
            uncommitted[slot].directory = directory;
            std::memcpy(uncommitted[slot].name, name.c_str(), name.size() + 1);
            uncommitted[slot].used.store(true);
            return static_cast<int>(slot);
        }
    }
    return -1;
}

void forget_uncommitted(int slot) {
    if (slot >= 0) {
        uncommitted[static_cast<std::size_t>(slot)].used.store(false);
    }
}

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

void write_to_stdout(std::span<const std::uint8_t> bytes) {
    if (std::fflush(stdout) != 0 || !write_all(STDOUT_FILENO, bytes)) {
        cannot_write("-", errno_text(errno));
    }
}

bool named_new_files = false;
CommitHook commit_hook = nullptr;

std::string file_name_of(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    if (name.empty() || name == "." || name == "..") {
        cannot_write(path, "it is a directory");
    }
    return name;
}

}  // namespace

std::vector<std::uint8_t> read_message(const std::string& path) {
    return read_into<std::vector<std::uint8_t>>(path, {std::numeric_limits<std::size_t>::max() - 1, "a message"});
}

std::vector<std::uint8_t> read_file(const std::string& path, InputLimit limit) {
    return read_into<std::vector<std::uint8_t>>(path, limit);
}

SecretBytes read_secret_file(const std::string& path) { return read_into<SecretBytes>(path, secret_input); }

void use_named_new_files(bool named) { named_new_files = named; }
void set_commit_hook(CommitHook hook) { commit_hook = hook; }

PendingOutput::PendingOutput(std::string path, Output kind, bool force)
    : path_(std::move(path)), kind_(kind), force_(force) {
    if (path_ == "-") {
        return;
    }
    name_ = file_name_of(path_);
    directory_ = ::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_ < 0) {
        cannot_write(path_,
                     errno_text(errno) + " (cannot create a file in the directory '" + directory_of(path_) + "')");
    }
    open_file();
}

PendingOutput::PendingOutput(const PendingOutput& beside, std::string path, const std::string& name, Output kind,
                             bool force)
    : path_(std::move(path)), name_(name), kind_(kind), force_(force) {
    directory_ = ::fcntl(beside.directory_, F_DUPFD_CLOEXEC, 0);
    if (directory_ < 0) {
        cannot_write(path_, errno_text(errno));
    }
    open_file();
}

// Refuses the target as it is now, then creates the new file. A failure
// leaves the destructor to close the directory.
void PendingOutput::open_file() {
    if (const auto why = refusal(directory_, name_, kind_, force_)) {
        cannot_write(path_, *why);
    }
    int error = 0;
    if (!named_new_files) {
        fd_ = ::openat(directory_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        error = errno;
    }
    // Kernels without O_TMPFILE take it for O_DIRECTORY (EISDIR); file
    // systems without it say EOPNOTSUPP.
    if (named_new_files || (fd_ < 0 && (error == EOPNOTSUPP || error == EISDIR || error == EINVAL))) {
        fd_ = create_named(directory_, name_, temporary_);
        error = errno;
        if (fd_ >= 0) {
            slot_ = remember_uncommitted(directory_, temporary_);
        }
    }
    if (fd_ < 0) {
        cannot_write(path_,
                     errno_text(error) + " (cannot create a file in the directory '" + directory_of(path_) + "')");
    }
}

PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      kind_(other.kind_),
      force_(other.force_),
      directory_(std::exchange(other.directory_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      temporary_(std::exchange(other.temporary_, std::string())),
      replaced_(other.replaced_),
      placed_device_(other.placed_device_),
      placed_inode_(other.placed_inode_),
      slot_(std::exchange(other.slot_, -1)) {}

PendingOutput::~PendingOutput() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!temporary_.empty()) {
        ::unlinkat(directory_, temporary_.c_str(), 0);
    }
    forget_uncommitted(slot_);
    if (directory_ >= 0) {
        ::close(directory_);
    }
}

void PendingOutput::commit(std::span<const std::uint8_t> bytes) {
    if (path_ == "-") {
        write_to_stdout(bytes);
        return;
    }
    prepare(bytes);
    place();
}

void PendingOutput::prepare(std::span<const std::uint8_t> bytes) {
    // Every failure from here on removes the new file (the destructor);
    // the target is not touched until place().
    const mode_t mode = kind_ == Output::public_data ? (0666 & ~current_umask()) : 0600;
    if (!write_all(fd_, bytes) || ::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) {
        cannot_write(path_, errno_text(errno));
    }
    struct stat st = {};
    if (::fstat(fd_, &st) != 0) {
        cannot_write(path_, errno_text(errno));
    }
    placed_device_ = st.st_dev;
    placed_inode_ = st.st_ino;
    // A named file is closed before it takes the name, so that a write
    // error that a network file system reports at close counts.
    if (!temporary_.empty() && ::close(std::exchange(fd_, -1)) != 0) {
        cannot_write(path_, errno_text(errno));
    }
}

void PendingOutput::place() {
    const bool exists = look();
    {
        const HeldSignals held;
        take_name(exists);
    }
    // The new name reaches the disk with the directory.
    ::fsync(directory_);
}

bool PendingOutput::look() {
    bool exists = false;
    if (const auto why = refusal(directory_, name_, kind_, force_, &exists)) {
        cannot_write(path_, *why);
    }
    if (commit_hook != nullptr) {
        commit_hook(path_);
    }
    return exists;
}

// Between a link and its rename the new file has a second name: the
// caller holds the signals.
void PendingOutput::take_name(bool exists) {
    int error = 0;
    if (!exists) {
        // The name was free: whatever took it since stays, as the link (or
        // the rename) refuses to replace it.
        error = temporary_.empty() ? link_unnamed(fd_, directory_, name_.c_str())
                                   : rename_without_replacing(directory_, temporary_.c_str(), name_.c_str());
        if (error == EEXIST) {
            cannot_write(
                path_,
                refusal(directory_, name_, kind_, force_).value_or("it appeared while tavek-tpm worked and is kept"));
        }
    } else {
        // A link put in the target's place after the check is replaced by
        // the rename, never followed.
        std::string fresh = temporary_;
        if (fresh.empty()) {
            for (int attempt = 0; attempt < 100 && fresh.empty(); ++attempt) {
                const auto candidate = fresh_name(name_);
                error = candidate ? link_unnamed(fd_, directory_, candidate->c_str()) : errno;
                if (error == 0) {
                    fresh = *candidate;
                } else if (error != EEXIST) {
                    break;
                }
            }
        }
        if (!fresh.empty()) {
            error = ::renameat(directory_, fresh.c_str(), directory_, name_.c_str()) == 0 ? 0 : errno;
            if (error != 0) {
                ::unlinkat(directory_, fresh.c_str(), 0);
            }
        }
        replaced_ = error == 0;
    }
    if (error != 0) {
        cannot_write(path_, errno_text(error));
    }
    temporary_.clear();
    forget_uncommitted(std::exchange(slot_, -1));
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

bool PendingOutput::withdraw() {
    struct stat st = {};
    if (::fstatat(directory_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != placed_device_ ||
        st.st_ino != placed_inode_) {
        return false;
    }
    if (::unlinkat(directory_, name_.c_str(), 0) != 0) {
        return false;
    }
    ::fsync(directory_);
    return true;
}

void PendingOutput::commit(const std::string& text) {
    commit(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void commit_pair(PendingOutput& first, std::span<const std::uint8_t> first_bytes, PendingOutput& second,
                 std::span<const std::uint8_t> second_bytes) {
    first.prepare(first_bytes);
    second.prepare(second_bytes);
    // Both looked at first, then the two names taken one right after the
    // other, with no signal but SIGKILL between them.
    const bool first_exists = first.look();
    const bool second_exists = second.look();
    const HeldSignals held;
    first.take_name(first_exists);
    try {
        second.take_name(second_exists);
        ::fsync(second.directory_);
    } catch (const Failure& failure) {
        std::string what = failure.what();
        if (first.withdraw()) {
            what += first.replaced_ ? "; '" + first.path() + "', already replaced, was removed: neither file is there"
                                    : "; '" + first.path() + "' was removed again: neither file was written";
        } else {
            what += "; '" + first.path() + "' was written";
        }
        throw Failure(failure.code(), what, failure.more_lines());
    }
}

void write_output(const std::string& path, std::span<const std::uint8_t> bytes, Output kind, bool force) {
    PendingOutput(path, kind, force).commit(bytes);
}

void write_output(const std::string& path, const std::string& text, Output kind) {
    PendingOutput(path, kind).commit(text);
}

void remove_uncommitted_outputs() {
    for (auto& file : uncommitted) {
        if (file.used.load()) {
            ::unlinkat(file.directory, file.name, 0);
        }
    }
}

int rename_without_replacing(int dir, const char* from, const char* to, Rename2 rename2) {
    const int moved = rename2 != nullptr ? rename2(dir, from, dir, to, RENAME_NOREPLACE)
                                         : ::renameat2(dir, from, dir, to, RENAME_NOREPLACE);
    if (moved == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A second name fails if the target exists; then the first goes.
    if (::linkat(dir, from, dir, to, 0) != 0) {
        return errno;
    }
    ::unlinkat(dir, from, 0);
    return 0;
}

}  // namespace tavek::host
