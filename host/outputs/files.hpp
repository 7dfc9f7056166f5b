// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whole-file reads and writes; the path "-" stands for standard input or
// output. Failures throw Failure with a one-line message naming the path.
//
// Reads are bounded: each kind of input has a limit, and a file or stream
// that holds more is a usage error as soon as the byte past the limit is
// read, so /dev/zero or a runaway pipe cannot exhaust memory.
//
// Writes follow one rule, for every command. Before any work is done (the
// TPM asked, an input read) the command opens its output: the target's
// directory, once, and in it a new file without a name (O_TMPFILE, mode
// 0600), so that a directory it cannot write fails the command at once.
// Everything after that goes through the directory opened then, so a path
// changed meanwhile (the directory swapped for a link) redirects nothing.
// When the work is done the bytes go into that file, which is flushed to
// disk and then given the target's name: linked there when the name is
// free, which fails if anything took it meanwhile, or, to replace a file,
// linked under a fresh name and renamed over it. A reader sees the old
// file or the whole new one; a failure, and a process ended by a signal,
// leave no new name behind (SIGKILL, which cannot be held, can still land
// in the one system call between that fresh name and its rename). Where the file system has no O_TMPFILE the new
// file is named from the start (".NAME.<random>.tmp", created exclusively,
// never through a link) and removed again on every way out but SIGKILL.
//
// A target that exists must be a regular file of this user with no other
// hard link: a symbolic link, FIFO or device, a file of another user, or a
// file also reachable under another name (which the rename would silently
// detach from the new contents) is refused before anything is written. A
// key blob is never put in place of an existing file without --force, not
// even one that appeared while the command worked; nor is any output put
// in place of a name that was free when the commit looked.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>
#include <tss2/tss2_tpm2_types.h>
#include <vector>

#include "secret_bytes.hpp"

namespace tavek::host {

// What a read may hold at most, in bytes.
struct InputLimit {
    std::size_t bytes = 0;
    const char* what = "";       // "a secret", for the error message
    const char* note = nullptr;  // said after it, if any
};

// The plug-in seals at most 256 bytes; a longer secret is refused here,
// before the TPM is asked, whether or not there is one.
inline constexpr InputLimit secret_input{256, "a secret", "many TPMs take at most 128"};
// 4 + 1550 + 612: the length field, the largest private part
// (TPM2B_PRIVATE) and the largest marshalled public area (TPMT_PUBLIC).
inline constexpr InputLimit blob_input{2166, "a key blob"};
// A P-256 public key is 65 (point), 91 (DER) or 178 (PEM) bytes; the rest
// leaves room for the text some tools put around a PEM block.
inline constexpr InputLimit public_key_input{4096, "a public key"};
// A DER ECDSA-Sig-Value on P-256 is at most 72 bytes; r || s is 64.
inline constexpr InputLimit signature_input{72, "a signature"};
// Four length fields, the largest TPMS_ATTEST (the capacity of
// TPM2B_ATTEST), a 64-byte signature, the one-byte PCR mask and a 65-byte
// point: 2450 bytes.
inline constexpr InputLimit quote_input{4 + sizeof(TPMS_ATTEST) + 4 + 64 + 4 + 1 + 4 + 65, "a quote result"};
// Room for tpm2_pcrread's listing of a whole 24-PCR SHA-256 bank.
inline constexpr InputLimit pcr_file_input{4096, "a PCR file"};

// Messages to sign or verify have no limit: the plug-in signs any length.
std::vector<std::uint8_t> read_message(const std::string& path);
std::vector<std::uint8_t> read_file(const std::string& path, InputLimit limit);
// For a secret: every copy made while reading is wiped.
SecretBytes read_secret_file(const std::string& path);

// What is written, which decides the new file's mode and whether an
// existing target may be replaced.
enum class Output {
    public_data,  // keys, signatures, quotes, certificates: 0666 less the umask
    secret,       // an unsealed secret: 0600
    key_blob,     // a sealed, signer or AK blob: 0600, an existing one kept unless --force
    public_area,  // blob-export's pub.bin: as a key blob, but what it keeps is a public area
};

// One output of a command, opened before the work that fills it. Opening
// refuses a target the write would refuse (one that is not a regular file,
// another user's, hard-linked, or for a key blob without `force` one that
// exists at all) and creates the new file in the target's directory;
// destroying an output that was not committed removes that file. "-" is
// standard output, which is neither checked nor created.
class PendingOutput {
public:
    PendingOutput(std::string path, Output kind, bool force = false);
    // An output in the directory `beside` opened, as its pair: `name` is
    // a file name, `path` what messages call it.
    PendingOutput(const PendingOutput& beside, std::string path, const std::string& name, Output kind, bool force);
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    PendingOutput(PendingOutput&& other) noexcept;
    PendingOutput& operator=(PendingOutput&&) = delete;
    ~PendingOutput();

    const std::string& path() const { return path_; }
    // Writes the bytes and puts the file in place of the target.
    void commit(std::span<const std::uint8_t> bytes);
    void commit(const std::string& text);

private:
    friend void commit_pair(PendingOutput&, std::span<const std::uint8_t>, PendingOutput&,
                            std::span<const std::uint8_t>);
    void open_file();
    // The steps of commit(): the bytes written and flushed to disk, then
    // the file put in place, which is the target refused as it is now or
    // whether it exists, then the new file given the target's name.
    void prepare(std::span<const std::uint8_t> bytes);
    void place();
    bool look();
    void take_name(bool exists);
    // After the name was taken: removes the file again, if the name still
    // holds it. True when it did, and the name then is free (nothing was
    // replaced) or is gone with what it held before (`replaced_`).
    bool withdraw();

    std::string path_;
    std::string name_;  // the target's name in its directory
    Output kind_;
    bool force_;
    int directory_ = -1;
    int fd_ = -1;
    std::string temporary_;  // the named new file, where there is no O_TMPFILE
    bool replaced_ = false;
    dev_t placed_device_ = 0;
    ino_t placed_inode_ = 0;
    int slot_ = -1;  // where remove_uncommitted_outputs() finds a named file
};

// Commits both or neither: when the second cannot be put in place, the
// first is removed again, and the failure says so.
void commit_pair(PendingOutput& first, std::span<const std::uint8_t> first_bytes, PendingOutput& second,
                 std::span<const std::uint8_t> second_bytes);

// Removes the named new files of every output not yet committed, for a
// process about to end on a signal, which then leaves none behind.
// Async-signal-safe.
void remove_uncommitted_outputs();

// Opens and commits at once, for an output whose bytes are already known.
void write_output(const std::string& path, std::span<const std::uint8_t> bytes, Output kind, bool force = false);
void write_output(const std::string& path, const std::string& text, Output kind);

// Moves `from` to the name `to` in the directory `dir` unless `to`
// exists, atomically: with renameat2(RENAME_NOREPLACE), or where the file
// system refuses that flag (EINVAL, ENOSYS) with linkat() and unlinkat().
// Returns 0 or the errno value; EEXIST when `to` exists, which then stays
// as it was. `rename2` stands in for renameat2 (the tests give one that
// refuses the flag).
using Rename2 = int (*)(int, const char*, int, const char*, unsigned int);
int rename_without_replacing(int dir, const char* from, const char* to, Rename2 rename2 = nullptr);

// For the tests. Outputs opened from now on are named from the start, as
// on a file system without O_TMPFILE.
void use_named_new_files(bool named);
// Called in every commit after its last look at the target and before the
// new file takes the name, with the target's path: a test plants a file
// there. Null (the default) calls nothing.
using CommitHook = void (*)(const std::string& path);
void set_commit_hook(CommitHook hook);

}  // namespace tavek::host
