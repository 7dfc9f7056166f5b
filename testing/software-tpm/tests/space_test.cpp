// SPDX-License-Identifier: Apache-2.0
// /dev/tpmrm0 as Linux's resource manager: any number of files open at
// once, each in its own handle space with virtual handles, nothing of a
// space on the TPM between its commands, and the kernel's own answers (its
// layer for an unknown command, EINVAL for a handle the space does not
// have, ENOMEM past its three objects, a command sent again on
// TPM_RC_RETRY).
#include "tavek_swtpm_client.hpp"
#include "tpm_access.hpp"

#include <gtest/gtest.h>

#include <tss2/tss2_mu.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace tavek::swtpm::test {
namespace {

constexpr const char* rm_path = "/dev/tpmrm0";
constexpr const char* raw_path = "/dev/tpm0";
constexpr std::uint32_t first_virtual = 0x80ffffff;

class SpaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness_available() || layout() != "both") {
            GTEST_SKIP() << "needs the harness, layout both";
        }
        ASSERT_TRUE(census().empty());
        clear_wire_logs();
    }
    void TearDown() override {
        if (!IsSkipped()) {
            clear_warnings();
            flush_all();
        }
    }
};

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

std::uint32_t get32(std::span<const std::uint8_t> b, size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::vector<std::uint8_t> command(std::uint16_t tag, std::uint32_t code, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)};
    put32(out, static_cast<std::uint32_t>(10 + body.size()));
    put32(out, code);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// TPM2_CreatePrimary of the storage template under the owner, by password.
std::vector<std::uint8_t> create_primary_command() {
    std::vector<std::uint8_t> body;
    put32(body, TPM2_RH_OWNER);
    put32(body, 9);
    put32(body, TPM2_RH_PW);
    body.insert(body.end(), {0, 0, 0, 0, 0});     // nonce, attributes, hmac
    body.insert(body.end(), {0, 4, 0, 0, 0, 0});  // inSensitive: empty auth and data
    std::vector<std::uint8_t> pub(sizeof(TPM2B_PUBLIC));
    size_t offset = 0;
    const TPM2B_PUBLIC templ = storage_key_template();
    EXPECT_EQ(Tss2_MU_TPM2B_PUBLIC_Marshal(&templ, pub.data(), pub.size(), &offset), 0u);
    body.insert(body.end(), pub.begin(), pub.begin() + static_cast<std::ptrdiff_t>(offset));
    body.insert(body.end(), {0, 0, 0, 0, 0, 0});  // outsideInfo, creationPCR
    return command(TPM2_ST_SESSIONS, TPM2_CC_CreatePrimary, body);
}

std::vector<std::uint8_t> read_public_command(std::uint32_t handle) {
    std::vector<std::uint8_t> body;
    put32(body, handle);
    return command(TPM2_ST_NO_SESSIONS, TPM2_CC_ReadPublic, body);
}

std::vector<std::uint8_t> get_handles_command(std::uint32_t first) {
    std::vector<std::uint8_t> body;
    put32(body, TPM2_CAP_HANDLES);
    put32(body, first);
    put32(body, 64);
    return command(TPM2_ST_NO_SESSIONS, TPM2_CC_GetCapability, body);
}

// The handle a creating command's answer gives; fails the test if it fails.
std::uint32_t created(RawDevice& dev) {
    const auto answer = dev.transact(create_primary_command());
    EXPECT_EQ(response_code(answer), 0u);
    return answer.size() >= 14 ? get32(answer, 10) : 0;
}

std::vector<std::uint32_t> listed(RawDevice& dev, std::uint32_t first) {
    const auto answer = dev.transact(get_handles_command(first));
    EXPECT_EQ(response_code(answer), 0u);
    std::vector<std::uint32_t> out;
    for (size_t at = 19; at + 4 <= answer.size(); at += 4) {
        out.push_back(get32(answer, at));
    }
    return out;
}

// Sixteen processes hold the node at once; each makes a primary, a child
// under it in an HMAC session, and loads it, while all others hold theirs;
// each sees only its own (by the same virtual handles), and flushes them.
// Step numbers say where a child failed.
int one_client(int ready_fd, int go_fd) {
    EsysConnection esys(rm_path);
    ESYS_CONTEXT* ctx = esys.get();
    char token = 0;
    if (::write(ready_fd, "r", 1) != 1 || ::read(go_fd, &token, 1) != 1) {
        return 1;
    }
    ESYS_TR primary = create_primary(ctx);
    if (primary == ESYS_TR_NONE) {
        return 2;
    }
    TPMT_SYM_DEF symmetric{};
    symmetric.algorithm = TPM2_ALG_NULL;
    ESYS_TR session = ESYS_TR_NONE;
    if (Esys_StartAuthSession(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr,
                              TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session) != 0) {
        return 3;
    }
    TPM2B_PUBLIC in_public{};
    in_public.publicArea.type = TPM2_ALG_KEYEDHASH;
    in_public.publicArea.nameAlg = TPM2_ALG_SHA256;
    in_public.publicArea.objectAttributes = TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT;
    in_public.publicArea.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
    TPM2B_SENSITIVE_CREATE sensitive{};
    sensitive.sensitive.data.size = 16;
    std::fill_n(sensitive.sensitive.data.buffer, 16, std::uint8_t{0x5a});
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    TPM2B_PRIVATE* priv = nullptr;
    TPM2B_PUBLIC* pub = nullptr;
    if (Esys_Create(ctx, primary, session, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &in_public, &outside, &pcrs, &priv,
                    &pub, nullptr, nullptr, nullptr) != 0) {
        return 4;
    }
    ESYS_TR child = ESYS_TR_NONE;
    const TSS2_RC loaded = Esys_Load(ctx, primary, session, ESYS_TR_NONE, ESYS_TR_NONE, priv, pub, &child);
    free(priv);
    free(pub);
    if (loaded != 0) {
        return 5;
    }
    TPM2_HANDLE primary_tpm = 0, child_tpm = 0;
    Esys_TR_GetTpmHandle(ctx, primary, &primary_tpm);
    Esys_TR_GetTpmHandle(ctx, child, &child_tpm);
    if (primary_tpm != first_virtual || child_tpm != first_virtual - 1) {
        return 6;
    }
    // Everyone holds theirs now.
    if (::write(ready_fd, "r", 1) != 1 || ::read(go_fd, &token, 1) != 1) {
        return 7;
    }
    TPMS_CAPABILITY_DATA* data = nullptr;
    TPMI_YES_NO more = 0;
    if (Esys_GetCapability(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, TPM2_TRANSIENT_FIRST, 64,
                           &more, &data) != 0) {
        return 8;
    }
    const TPML_HANDLE list = data->data.handles;
    free(data);
    if (list.count != 2 || list.handle[0] != first_virtual || list.handle[1] != first_virtual - 1) {
        return 9;
    }
    TPM2B_SENSITIVE_DATA* unsealed = nullptr;
    if (Esys_Unseal(ctx, child, session, ESYS_TR_NONE, ESYS_TR_NONE, &unsealed) != 0) {
        return 10;
    }
    const bool same = unsealed->size == 16 && unsealed->buffer[15] == 0x5a;
    free(unsealed);
    if (!same) {
        return 11;
    }
    if (Esys_FlushContext(ctx, child) != 0 || Esys_FlushContext(ctx, primary) != 0 ||
        Esys_FlushContext(ctx, session) != 0) {
        return 12;
    }
    if (Esys_GetCapability(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, TPM2_TRANSIENT_FIRST, 64,
                           &more, &data) != 0) {
        return 13;
    }
    const std::uint32_t left = data->data.handles.count;
    free(data);
    return left == 0 ? 0 : 14;
}

TEST_F(SpaceTest, SixteenFilesOpenAtOnceEachSeeOnlyTheirOwn) {
    constexpr int clients = 16;
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < clients; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            int step = 100;
            try {
                step = one_client(ready[1], go[0]);
            } catch (...) {
            }
            _exit(step);
        }
        EXPECT_GE(pid, 0);
        if (pid > 0) {
            children.push_back(pid);
        }
    }
    // A client that ends early closes its ends: the barrier then fails
    // instead of waiting for it.
    ::close(ready[1]);
    ::close(go[0]);
    auto barrier = [&] {
        char token = 0;
        for (size_t i = 0; i < children.size(); ++i) {
            if (::read(ready[0], &token, 1) != 1) {
                return false;
            }
        }
        return true;
    };
    auto release = [&] { return ::write(go[1], std::string(clients, 'g').data(), clients) == clients; };
    // All sixteen open; then all sixteen holding their objects.
    bool in_step = barrier();
    EXPECT_TRUE(in_step) << "a client ended before all had opened the node";
    if (in_step) {
        EXPECT_EQ(node_stats(Node::tpmrm0).open, std::uint64_t{clients});
        in_step = release() && barrier();
        EXPECT_TRUE(in_step) << "a client ended before all held their objects";
    }
    if (in_step) {
        const Census holding = census();
        EXPECT_TRUE(holding.transient.empty()) << "between its commands nothing of a space is loaded";
        EXPECT_TRUE(holding.loaded_sessions.empty());
        EXPECT_EQ(holding.saved_sessions.size(), std::size_t{clients});
        EXPECT_TRUE(release());
    }
    // Closing the pipe lets every client still waiting go on (and fail).
    ::close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client failed at step " << WEXITSTATUS(status);
    }
    ::close(ready[0]);
    EXPECT_TRUE(census().empty());
    std::set<std::uint64_t> spaces;
    for (const WireRecord& r : wire_log(Node::tpmrm0)) {
        ASSERT_TRUE(r.space);
        spaces.insert(*r.space);
    }
    EXPECT_EQ(spaces.size(), std::size_t{clients});
}

// What becomes of a write of `command` that the path refuses: -errno of
// the write (blocking), or of the read after it (non-blocking: the kernel's
// device runs the command after the write returns); 0 if neither failed.
struct Failure {
    long write = 0;
    long read = 0;
};
Failure failure_of(RawDevice& dev, std::span<const std::uint8_t> command) {
    Failure f;
    const long written = dev.write(command);
    if (written < 0) {
        f.write = written;
        return f;
    }
    EXPECT_EQ(dev.poll_now() & POLLIN, POLLIN) << "the error is there to be read";
    std::vector<std::uint8_t> buf(4096);
    const ssize_t n = ::read(dev.fd(), buf.data(), buf.size());
    f.read = n < 0 ? -errno : 0;
    return f;
}

void set_blocking(RawDevice& dev, bool blocking) {
    const int flags = fcntl(dev.fd(), F_GETFL);
    ASSERT_EQ(fcntl(dev.fd(), F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK), 0);
}

// A command's virtual handles are looked up in its own space only: another
// space's, one the TPM itself gave, one made up and one already flushed
// fail with EINVAL, as through the kernel (the write, or with O_NONBLOCK the
// read after it), and nothing is sent.
TEST_F(SpaceTest, AHandleTheSpaceDoesNotHoldFails) {
    RawDevice owner(rm_path), other(rm_path);
    const std::uint32_t mine = created(owner);
    ASSERT_EQ(mine, first_virtual);
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> commands = {
        {"another space's handle", flush_context_command(mine)},
        {"another space's handle in the handle area", read_public_command(mine)},
        {"a handle the TPM gave", flush_context_command(0x80000000)},
        {"a made-up handle", flush_context_command(0x80123456)},
    };
    for (bool blocking : {true, false}) {
        set_blocking(other, blocking);
        for (const auto& [what, command] : commands) {
            SCOPED_TRACE(std::string(what) + (blocking ? ", blocking" : ", non-blocking"));
            const Failure f = failure_of(other, command);
            EXPECT_EQ(f.write, blocking ? -EINVAL : 0);
            EXPECT_EQ(f.read, blocking ? 0 : -EINVAL);
        }
    }
    EXPECT_EQ(response_code(owner.transact(read_public_command(mine))), 0u) << "the owner's object is untouched";
    EXPECT_EQ(response_code(owner.transact(flush_context_command(mine))), 0u);
    EXPECT_EQ(failure_of(owner, flush_context_command(mine)).read, -EINVAL) << "a flushed handle is gone";
    EXPECT_EQ(response_code(other.transact(get_random_command(8))), 0u) << "the refused file goes on";
    for (const WireRecord& r : wire_log(Node::tpmrm0)) {
        EXPECT_TRUE(r.name != "FlushContext" || r.response_code == 0) << "a refused command is not logged";
    }
}

// The resource manager answers a command the TPM does not have in its own
// layer; the raw device passes the TPM's answer.
TEST_F(SpaceTest, AnUnknownCommandIsAnsweredInTheResourceManagersLayer) {
    const auto unknown = command(TPM2_ST_NO_SESSIONS, TPM2_CC_FIRST - 1, {});
    struct Case {
        const char* path;
        std::uint32_t rc;
    };
    for (const Case& c : {Case{rm_path, 0x000b0143}, Case{raw_path, TPM2_RC_COMMAND_CODE}}) {
        SCOPED_TRACE(c.path);
        RawDevice dev(c.path);
        EXPECT_EQ(response_code(dev.transact(unknown)), c.rc);
    }
    const auto log = wire_log(Node::tpmrm0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].response_code, 0x000b0143u);
    EXPECT_TRUE(log[0].swaps.empty());
}

// Lists of handles hold the space's own objects by their virtual handles:
// not another space's, nor what a client left on the raw device.
TEST_F(SpaceTest, GetCapabilityListsOnlyTheSpacesOwnObjects) {
    RawDevice raw(raw_path), one(rm_path), two(rm_path);
    const std::uint32_t left_on_raw = created(raw);
    created(one);
    created(two);
    created(two);
    EXPECT_EQ(listed(one, TPM2_TRANSIENT_FIRST), (std::vector<std::uint32_t>{first_virtual}));
    EXPECT_EQ(listed(two, TPM2_TRANSIENT_FIRST), (std::vector<std::uint32_t>{first_virtual, first_virtual - 1}));
    EXPECT_EQ(listed(raw, TPM2_TRANSIENT_FIRST), (std::vector<std::uint32_t>{left_on_raw}));
    EXPECT_EQ(response_code(raw.transact(flush_context_command(left_on_raw))), 0u);
}

// A space's objects are all loaded for each of its commands: with three
// (as many as swtpm holds) a fourth fails on the TPM, as through the
// kernel; the three go on, and a freed slot is given again.
TEST_F(SpaceTest, AFourthObjectFailsOnTheTpmAsThroughTheKernel) {
    RawDevice dev(rm_path);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(created(dev), first_virtual - i);
    }
    EXPECT_EQ(response_code(dev.transact(create_primary_command())), TPM2_RC_OBJECT_MEMORY);
    EXPECT_TRUE(census().transient.empty());
    EXPECT_EQ(response_code(dev.transact(read_public_command(first_virtual - 2))), 0u);
    EXPECT_EQ(response_code(dev.transact(flush_context_command(first_virtual - 1))), 0u);
    EXPECT_EQ(created(dev), first_virtual - 1) << "a freed slot is given again";
}

// The wire log line names the file's space and the commands sent around
// the client's, by the TPM's handles: the object loaded before, saved and
// flushed after.
TEST_F(SpaceTest, TheWireLogShowsTheSpaceAndItsSwaps) {
    RawDevice first(rm_path), dev(rm_path);
    ASSERT_EQ(response_code(first.transact(get_random_command(8))), 0u);
    const std::uint32_t handle = created(dev);
    ASSERT_EQ(response_code(dev.transact(read_public_command(handle))), 0u);
    const auto log = wire_log(Node::tpmrm0);
    ASSERT_EQ(log.size(), 3u);
    ASSERT_TRUE(log[0].space && log[1].space);
    EXPECT_NE(*log[0].space, *log[1].space);
    EXPECT_EQ(log[1].space, log[2].space);
    EXPECT_TRUE(log[0].swaps.empty());
    ASSERT_EQ(log[1].swaps.size(), 2u);
    const std::uint32_t tpm_handle = log[1].swaps[0].handle;
    EXPECT_EQ(tpm_handle >> 24, 0x80u);
    EXPECT_EQ(log[1].response_handle, first_virtual);
    EXPECT_EQ(log[1].swaps[0].name, "ContextSave");
    EXPECT_EQ(log[1].swaps[1].name, "FlushContext");
    EXPECT_EQ(log[2].handles, std::vector<std::uint32_t>{first_virtual}) << "the client's handle";
    ASSERT_EQ(log[2].swaps.size(), 3u);
    EXPECT_EQ(log[2].swaps[0].name, "ContextLoad");
    EXPECT_EQ(log[2].swaps[1].name, "ContextSave");
    EXPECT_EQ(log[2].swaps[2].name, "FlushContext");
    EXPECT_EQ(log[2].wire_commands(), 4u);
}

// As the kernel's driver, on both nodes: an answer of TPM_RC_RETRY sends
// the command again after a wait that doubles from 20 ms; after seven
// waits (2.54 s) the client gets the answer.
TEST_F(SpaceTest, TheDriverSendsACommandAgainOnRetry) {
    struct Case {
        Node node;
        const char* path;
        const char* warnings;
        std::uint32_t rc;
        unsigned retries;
    };
    const Case cases[] = {
        {Node::tpmrm0, rm_path, "GetRandom:retry:3", 0, 3},
        {Node::tpm0, raw_path, "GetRandom:retry:2", 0, 2},
        {Node::tpm0, raw_path, "GetRandom:testing:1", 0, 1},
        {Node::tpmrm0, rm_path, "GetRandom:yielded:1", TPM2_RC_YIELDED, 0},
        {Node::tpm0, raw_path, "GetRandom:retry:0", TPM2_RC_RETRY, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warnings);
        clear_wire_logs();
        arm_warnings(c.warnings);
        {
            RawDevice dev(c.path);
            EXPECT_EQ(response_code(dev.transact(get_random_command(8))), c.rc);
        }
        clear_warnings();
        const auto log = wire_log(c.node);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].retries, c.retries);
        EXPECT_EQ(log[0].response_code, c.rc);
    }
}

}  // namespace
}  // namespace tavek::swtpm::test
