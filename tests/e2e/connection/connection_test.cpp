// SPDX-License-Identifier: Apache-2.0
// Which device node the plug-in opens, and what happens when it cannot:
// each suite belongs to one harness layout of /dev (both nodes, only
// /dev/tpm0, /dev/tpmrm0 refusing every open, no node at all) and is run
// with that layout; the harness's per-node statistics and wire logs show
// which node a call really used.
#include <gtest/gtest.h>
#include <tss2/tss2_tctildr.h>
#include <tss2/tss2_tpm2_types.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/rc_text.hpp"
#include "backend/tpm_connection.hpp"
#include "e2e_checks.hpp"
#include "support/capture_sink.hpp"
#include "support/tcti_loader.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

#define TAVEK_NEED_LAYOUT(name)                                                                                     \
    do {                                                                                                            \
        TAVEK_NEED_HARNESS();                                                                                       \
        if (::tavek::swtpm::layout() != (name)) {                                                                   \
            GTEST_SKIP() << "needs the harness layout " << (name) << ", this run has " << ::tavek::swtpm::layout(); \
        }                                                                                                           \
    } while (0)

using swtpm::Node;

// tavek_tpm_available with the events it emitted.
struct Probe {
    std::int32_t result;
    std::vector<CapturedEvent> events;
};

Probe probe() {
    CaptureSink sink;
    Probe p{tavek_tpm_available(), {}};
    p.events = sink.take();
    return p;
}

// What the TCTI loader itself answers for `config`: the cause the plug-in
// must report when it cannot open that node.
std::string loader_cause(const char* config) {
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    const TSS2_RC rc = initialize_tcti_loader(config, &tcti);
    if (rc == TSS2_RC_SUCCESS) {
        Tss2_TctiLdr_Finalize(&tcti);
        ADD_FAILURE() << config << " opened";
        return "";
    }
    return rc_text(rc);
}

// What a connection sends at open: on /dev/tpm0 the list of loaded
// transient objects and sessions that a sweep spares, and nothing on
// /dev/tpmrm0.
std::vector<std::string> commands_at_open(Node node) {
    if (node == Node::tpm0) {
        return {"GetCapability", "GetCapability", "GetCapability"};
    }
    return {};
}

Node other_node(Node node) { return node == Node::tpmrm0 ? Node::tpm0 : Node::tpmrm0; }

// The node the plug-in chooses in this layout.
void expect_chosen_node(const std::string& node) { EXPECT_STREQ(choose_device_node(), node.c_str()); }

// Where `node` works: the probe opens it once and sends it nothing but what
// the connection sends at open; the other node sees neither an open nor a
// command.
void expect_probe_uses_only(Node node) {
    const auto before = swtpm::node_stats(node);
    const auto other_before = swtpm::node_stats(other_node(node));
    const Probe p = probe();
    ASSERT_EQ(p.result, 1);
    EXPECT_TRUE(p.events.empty());
    EXPECT_EQ(swtpm::node_stats(node).opens, before.opens + 1);
    EXPECT_EQ(swtpm::node_stats(other_node(node)).opens, other_before.opens);
    EXPECT_EQ(names_of(swtpm::wire_log(node)), commands_at_open(node));
    EXPECT_TRUE(swtpm::wire_log(other_node(node)).empty());
}

// Sealing and unsealing work through `node`, opening it once each and
// sending their commands there; the other node sees neither.
void expect_seal_and_unseal_use_only(Node node, const Bytes& secret) {
    const auto before = swtpm::node_stats(node);
    const auto other_before = swtpm::node_stats(other_node(node));
    const Call sealed = seal(secret);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    const Call unsealed = unseal(sealed.bytes);
    ASSERT_TRUE(unsealed.ok()) << unsealed.error();
    EXPECT_EQ(unsealed.bytes, secret);
    EXPECT_EQ(swtpm::node_stats(node).opens, before.opens + 2);
    EXPECT_EQ(swtpm::node_stats(other_node(node)).opens, other_before.opens);
    const auto log = names_of(swtpm::wire_log(node));
    EXPECT_EQ(std::count(log.begin(), log.end(), "CreatePrimary"), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Unseal"), 1);
    EXPECT_TRUE(swtpm::wire_log(other_node(node)).empty());
}

// The probe's answer when the chosen node cannot be opened: 0, and one
// debug event carrying the loader's own cause.
void expect_no_usable_tpm(const Probe& p, const std::string& cause) {
    EXPECT_EQ(p.result, 0);
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0].level, log::Level::Debug);
    EXPECT_EQ(p.events[0].target, "tavek_tpm_plugin::backend::imp");
    EXPECT_EQ(p.events[0].message(), "tavek-tpm-plugin: no usable TPM (TPM context: " + cause + ")");
}

// Any layout, and a kernel TPM too: the probe opens and closes again and
// leaves nothing behind (the fixture checks the TPM).
class ConnectionTest : public TpmTest {};

TEST_F(ConnectionTest, ProbeFindsTheTpmAndSaysNothing) {
    const Probe p = probe();
    EXPECT_EQ(p.result, 1);
    EXPECT_TRUE(p.events.empty());
}

// The connection holds one descriptor on the node, and it is close-on-exec,
// so a child a host forks and execs meanwhile does not inherit the TPM.
TEST_F(ConnectionTest, TheTpmDescriptorIsClosedOnExec) {
    Result<TpmConnection> tpm = TpmConnection::open();
    ASSERT_TRUE(tpm) << tpm.error();
    const std::string node = choose_device_node();
    unsigned seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (error || target != std::filesystem::canonical(node, error)) {
            continue;
        }
        ++seen;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd << " of " << node;
    }
    EXPECT_EQ(seen, 1u) << "descriptors open on " << node;
}

// A process out of descriptors learns that from the open's failure, not an
// input/output error. The call runs in a child whose descriptors are all
// taken, which reports the error text through a pipe opened before.
TEST_F(ConnectionTest, AnOpenWithoutDescriptorsLeftSaysSo) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        const rlimit few{.rlim_cur = 64, .rlim_max = 64};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) {
            ::_exit(2);
        }
        while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
        }
        Result<TpmConnection> tpm = TpmConnection::open();
        const std::string said = tpm ? "opened" : tpm.error();
        (void)!::write(report[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string said;
    char buffer[256];
    for (ssize_t got = 0; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(said, "TPM context: cannot open " + std::string(choose_device_node()) + ": Too many open files");
}

class BothNodesTest : public TpmTest {};

TEST_F(BothNodesTest, ChoosesTheResourceManagersNode) {
    TAVEK_NEED_LAYOUT("both");
    expect_chosen_node("/dev/tpmrm0");
}

// The probe sends no command at all through /dev/tpmrm0.
TEST_F(BothNodesTest, ProbeOpensTpmrm0AndSendsNoCommandOfItsOwn) {
    TAVEK_NEED_LAYOUT("both");
    expect_probe_uses_only(Node::tpmrm0);
}

TEST_F(BothNodesTest, SealAndUnsealUseTpmrm0Only) {
    TAVEK_NEED_LAYOUT("both");
    expect_seal_and_unseal_use_only(Node::tpmrm0, bytes_of("both nodes"));
}

class Tpm0OnlyTest : public TpmTest {};

TEST_F(Tpm0OnlyTest, ChoosesTheRawNode) {
    TAVEK_NEED_LAYOUT("tpm0");
    expect_chosen_node("/dev/tpm0");
}

// On /dev/tpm0 the only commands are the list of what is there already:
// transient objects, then loaded sessions, then saved sessions, each as one
// whole list.
TEST_F(Tpm0OnlyTest, ProbeOpensTpm0AndSendsOnlyTheListOfWhatIsLoaded) {
    TAVEK_NEED_LAYOUT("tpm0");
    expect_probe_uses_only(Node::tpm0);
    const auto log = swtpm::wire_log(Node::tpm0);
    ASSERT_EQ(log.size(), 3u);
    const std::uint32_t firsts[] = {TPM2_TRANSIENT_FIRST, TPM2_LOADED_SESSION_FIRST, TPM2_ACTIVE_SESSION_FIRST};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i].capability, TPM2_CAP_HANDLES);
        EXPECT_EQ(log[i].property, firsts[i]);
        EXPECT_EQ(log[i].property_count, TPM2_MAX_CAP_HANDLES);
    }
}

TEST_F(Tpm0OnlyTest, SealAndUnsealWorkThroughTpm0) {
    TAVEK_NEED_LAYOUT("tpm0");
    expect_seal_and_unseal_use_only(Node::tpm0, bytes_of("raw node"));
}

// /dev/tpmrm0 exists but refuses every open. The file-status query still
// succeeds, so it is the chosen node, and its failure is the answer:
// /dev/tpm0 is never tried.
class DeniedTpmrm0Test : public TpmTest {};

TEST_F(DeniedTpmrm0Test, ChoosesTpmrm0BecauseItExists) {
    TAVEK_NEED_LAYOUT("tpmrm0-denied");
    expect_chosen_node("/dev/tpmrm0");
}

// A node that is there but refuses the open is named with the reason.
const std::string denied_cause = "cannot open /dev/tpmrm0: Permission denied";

TEST_F(DeniedTpmrm0Test, ProbeReportsTheOpenFailureAndDoesNotTryTpm0) {
    TAVEK_NEED_LAYOUT("tpmrm0-denied");
    const std::string& cause = denied_cause;
    const auto rm_before = swtpm::node_stats(Node::tpmrm0);
    const auto raw_before = swtpm::node_stats(Node::tpm0);
    expect_no_usable_tpm(probe(), cause);
    EXPECT_EQ(swtpm::node_stats(Node::tpmrm0).denied_opens, rm_before.denied_opens + 1);
    EXPECT_EQ(swtpm::node_stats(Node::tpm0).opens, raw_before.opens);
}

TEST_F(DeniedTpmrm0Test, SealFailsWithTheOpenFailureAndDoesNotTryTpm0) {
    TAVEK_NEED_LAYOUT("tpmrm0-denied");
    const std::string& cause = denied_cause;
    const auto raw_before = swtpm::node_stats(Node::tpm0);
    const Call call = seal(bytes_of("denied"));
    EXPECT_EQ(call.status, -1);
    EXPECT_EQ(call.error(), "tavek_tpm_seal: TPM context: " + cause);
    EXPECT_EQ(swtpm::node_stats(Node::tpm0).opens, raw_before.opens);
    EXPECT_TRUE(swtpm::wire_log(Node::tpm0).empty());
}

// /dev/tpmrm0 a symbolic link to the working node: the file-status query
// follows it, so it is the chosen node.
class LinkedTpmrm0Test : public TpmTest {};

TEST_F(LinkedTpmrm0Test, FollowsTheLinkAndUsesTpmrm0) {
    TAVEK_NEED_LAYOUT("tpmrm0-link");
    expect_chosen_node("/dev/tpmrm0");
    expect_seal_and_unseal_use_only(Node::tpmrm0, bytes_of("linked node"));
}

// /dev/tpmrm0 a link to nothing: following it fails, so /dev/tpm0 is used.
class DanglingTpmrm0Test : public TpmTest {};

TEST_F(DanglingTpmrm0Test, FallsBackToTpm0) {
    TAVEK_NEED_LAYOUT("tpmrm0-dangling");
    expect_chosen_node("/dev/tpm0");
    expect_probe_uses_only(Node::tpm0);
    expect_seal_and_unseal_use_only(Node::tpm0, bytes_of("dangling link"));
}

// /dev/tpm0 held open by another client: the kernel's raw device refuses a
// second open with EBUSY, and so does the harness's. The probe and the data
// calls fail at once with the loader's cause for it; none of them waits, or
// this test, which holds the node throughout, would never end.
class BusyTpm0Test : public TpmTest {};

TEST_F(BusyTpm0Test, ProbeAndDataCallsFailWithTheOpenFailureWhileTpm0IsHeld) {
    TAVEK_NEED_LAYOUT("tpm0");
    const int holder = ::open("/dev/tpm0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0) << "cannot hold /dev/tpm0";
    const auto before = swtpm::node_stats(Node::tpm0);
    const std::string cause = "cannot open /dev/tpm0: Device or resource busy";
    const std::string open_failure = "TPM context: " + cause;
    expect_no_usable_tpm(probe(), cause);
    struct Case {
        const char* name = nullptr;
        Call call;
        const char* function = nullptr;
    };
    for (const Case& c : {Case{"seal", seal(bytes_of("busy")), "tavek_tpm_seal: "},
                          Case{"signer_create", signer_create(), "tavek_tpm_signer_create: "},
                          Case{"ek_certificate", ek_certificate(), "tavek_tpm_ek_certificate: "}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call.status, -1);
        EXPECT_EQ(c.call.error(), c.function + open_failure);
    }
    const auto during = swtpm::node_stats(Node::tpm0);
    EXPECT_EQ(during.busy_opens, before.busy_opens + 4) << "the probe and three calls were refused";
    EXPECT_EQ(during.opens, before.opens) << "nothing but the holder opened the node";
    EXPECT_TRUE(swtpm::wire_log(Node::tpm0).empty());
    ::close(holder);
    EXPECT_EQ(probe().result, 1) << "the node works again once it is free";
}

// Neither node: the choice falls to /dev/tpm0, whose open fails.
class NoNodesTest : public TpmTest {};

TEST_F(NoNodesTest, ChoosesTpm0WhenTpmrm0IsMissing) {
    TAVEK_NEED_LAYOUT("none");
    expect_chosen_node("/dev/tpm0");
}

TEST_F(NoNodesTest, ProbeReturnsZeroWithTheOpenFailure) {
    TAVEK_NEED_LAYOUT("none");
    expect_no_usable_tpm(probe(), loader_cause("device:/dev/tpm0"));
}

// The connection is opened before the secret's size is checked and after
// the blob is decoded, so every one of these fails at the open.
TEST_F(NoNodesTest, SealAndUnsealFailWithTheOpenFailure) {
    TAVEK_NEED_LAYOUT("none");
    const Bytes blob = foreign_blob("sealed.blob");
    if (blob.empty()) {
        GTEST_SKIP() << "no foreign blobs (fixture foreign_blobs did not run)";
    }
    const std::string open_failure = "TPM context: " + loader_cause("device:/dev/tpm0");
    struct Case {
        const char* name = nullptr;
        Call call;
        const char* function = nullptr;
    };
    for (const Case& c : {Case{"seal 1 byte", seal(Bytes{1}), "tavek_tpm_seal: "},
                          Case{"seal 257 bytes", seal(Bytes(257, 2)), "tavek_tpm_seal: "},
                          Case{"unseal", unseal(blob), "tavek_tpm_unseal: "}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call.status, -1);
        EXPECT_EQ(c.call.error(), c.function + open_failure);
    }
}

}  // namespace
}  // namespace tavek::testing
