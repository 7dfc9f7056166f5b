// SPDX-License-Identifier: Apache-2.0
// Leaving and arriving: a blob as the two files tpm2-tools keep an object
// in, and such a pair as a blob. No TPM is asked; the object loads only on
// the TPM that made it, under the storage primary printed here.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.hpp"
#include "failure.hpp"
#include "formats/ak_blob.hpp"
#include "formats/blob_kind.hpp"
#include "formats/blob_parts.hpp"
#include "outputs/files.hpp"

namespace tavek::host {
namespace {

// A TPM2B_PUBLIC: a 2-byte size and at most a whole TPMT_PUBLIC.
constexpr InputLimit public_part_input{2 + sizeof(TPMT_PUBLIC), "a TPM2B_PUBLIC"};
// A TPM2B_PRIVATE: a 2-byte size and a private buffer a blob can hold.
constexpr InputLimit private_part_input{2 + max_private_size, "a TPM2B_PRIVATE"};

// `path` as one word of a shell command line.
std::string shell_word(const std::string& path) {
    if (!path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "_-./+=:,@") == std::string::npos) {
        return path;
    }
    std::string quoted = "'";
    for (const char c : path) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// What tpm2-tools do with the loaded object of each kind, as lines of a
// shell. A quote is over a fresh nonce, which its checker needs again, and
// carries the PCR values (-o) that tpm2_checkquote compares with its digest.
std::vector<std::string> next_steps(BlobKind kind) {
    switch (kind) {
        case BlobKind::Sealed: return {"tpm2_unseal -c object.ctx -o secret"};
        case BlobKind::Signer: return {"tpm2_sign -c object.ctx -g sha256 -s ecdsa -f plain -o msg.sig msg"};
        case BlobKind::AttestationKey:
            return {"nonce=$(openssl rand -hex 16)",
                    "tpm2_quote -c object.ctx -l sha256:0,1,2,3,4,5,6,7 -g sha256 -q \"$nonce\" -m quote.msg -s "
                    "quote.sig -o pcrs.out"};
    }
    return {};
}

// Makes DIR (one level, for its owner only) unless it exists; a command
// that fails removes the DIR it made again, if it is still empty.
class MadeDirectory {
public:
    explicit MadeDirectory(const std::string& path) : path_(path) {
        if (::mkdir(path.c_str(), 0700) == 0) {
            made_ = true;
        } else if (errno != EEXIST) {
            exit_with_failure("cannot make the directory '" + path + "': " + std::strerror(errno));
        }
    }
    MadeDirectory(const MadeDirectory&) = delete;
    MadeDirectory& operator=(const MadeDirectory&) = delete;
    ~MadeDirectory() {
        if (made_) {
            ::rmdir(path_.c_str());
        }
    }
    void keep() { made_ = false; }

private:
    std::string path_;
    bool made_ = false;
};

int blob_export(Invocation& call) {
    const std::string& dir = call.operand(1);
    // "out/" names the same directory as "out", and its files as "out/pub.bin".
    const std::string in_dir = dir.ends_with('/') ? dir : dir + "/";
    const std::string pub_path = in_dir + "pub.bin";
    const std::string priv_path = in_dir + "priv.bin";
    const bool force = call.flag("--force");
    MadeDirectory made(dir);
    // Both files in the one directory opened for the first.
    PendingOutput pub_out(pub_path, Output::public_area, force);
    PendingOutput priv_out(pub_out, priv_path, "priv.bin", Output::key_blob, force);
    const auto blob =
        read_blob(call.operand(0), "blob-export", {BlobKind::Sealed, BlobKind::Signer, BlobKind::AttestationKey});
    const auto parts = split_blob(blob);
    if (!parts) {
        exit_with_failure("'" + call.operand(0) + "' is not a key blob: " + parts.error());
    }
    const auto area = blob_public_area(blob);
    const BlobKind kind = *blob_kind(*area);
    commit_pair(pub_out, parts->public_part, priv_out, parts->private_part);
    made.keep();
    std::printf("%s written as %s (TPM2B_PUBLIC) and %s (TPM2B_PRIVATE)\n", kind_name(kind).c_str(), pub_path.c_str(),
                priv_path.c_str());
    std::printf("tpm2-tools load it on this TPM under the storage primary of tavek-tpm:\n");
    std::printf("  %s -c primary.ctx\n", storage_primary_command);
    std::printf("  tpm2_load -C primary.ctx -u %s -r %s -c object.ctx\n", shell_word(pub_path).c_str(),
                shell_word(priv_path).c_str());
    for (const std::string& line : next_steps(kind)) {
        std::printf("  %s\n", line.c_str());
    }
    return exit_ok;
}

int blob_import(Invocation& call) {
    PendingOutput out(call.operand(2), Output::key_blob, call.flag("--force"));
    const auto public_part = read_file(call.operand(0), public_part_input);
    const auto private_part = read_file(call.operand(1), private_part_input);
    auto joined = join_blob(public_part, private_part);
    if (!joined) {
        // Name the file at fault, not its operand.
        std::string why = joined.error();
        if (why.starts_with("PUB")) {
            why.replace(0, 3, "'" + call.operand(0) + "'");
        } else if (why.starts_with("PRIV")) {
            why.replace(0, 4, "'" + call.operand(1) + "'");
        }
        exit_with_failure("cannot import '" + call.operand(0) + "' and '" + call.operand(1) + "': " + why);
    }
    out.commit(joined->blob);
    if (!is_stdout(out.path())) {
        std::printf("imported %s: %s\n", kind_name(joined->kind).c_str(), out.path().c_str());
    }
    return exit_ok;
}

}  // namespace

std::vector<Command> blob_commands() {
    return {
        {"blob-export",
         "BLOB DIR",
         2,
         2,
         "Write a blob as the pub.bin and priv.bin that tpm2_load reads.",
         "Writes DIR/pub.bin (the TPM2B_PUBLIC) and DIR/priv.bin (the TPM2B_PRIVATE) of\n"
         "any kind of blob, both with mode 0600, and prints the tpm2-tools lines that\n"
         "use them on the TPM that made the blob: tpm2_createprimary, which recreates\n"
         "the storage primary they load under, tpm2_load, and the command for the\n"
         "blob's kind (tpm2_unseal, tpm2_sign or tpm2_quote). DIR is made (mode 0700)\n"
         "if it does not exist. Both files are written or neither; existing ones are\n"
         "kept unless --force is given. Needs no TPM.",
         {{"--force", "", "replace an existing pub.bin or priv.bin"}},
         blob_export,
         false},
        {"blob-import",
         "PUB PRIV BLOB",
         3,
         3,
         "Make a blob of the object that tpm2_create wrote as PUB and PRIV.",
         "PUB is the TPM2B_PUBLIC (tpm2_create -u), PRIV the TPM2B_PRIVATE (-r), of an\n"
         "object created under the storage primary that 'tavek-tpm blob-export'\n"
         "prints. Refuses an object that no command takes: one that is neither a\n"
         "sealed object nor a sign-only P-256 key, lacks userWithAuth, or signs with\n"
         "another scheme than ECDSA with SHA-256. Refuses an object whose key may\n"
         "exist outside this TPM (no fixedTPM or fixedParent; a key without\n"
         "sensitiveDataOrigin), and what TPM2_Load would refuse (reserved attribute\n"
         "bits, a nameAlg of no hash, sizes that disagree). An object with a password\n"
         "of its own imports, but fails in the TPM. BLOB is created with mode 0600;\n"
         "an existing BLOB is kept unless --force is given. Needs no TPM.",
         {{"--force", "", "replace an existing BLOB"}},
         blob_import,
         false},
    };
}

}  // namespace tavek::host
