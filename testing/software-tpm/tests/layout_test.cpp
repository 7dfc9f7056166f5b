// SPDX-License-Identifier: Apache-2.0
// Each layout puts the device nodes in /dev that it promises, and traffic on
// a node shows in that node's wire log only.
#include "tavek_swtpm_client.hpp"
#include "tpm_access.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_tctildr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavek::swtpm::test {
namespace {

// Looks up the layout the harness was started with in a table of expected properties and checks
// the nodes in /dev against that row. One run exercises one row, so covering the table takes a run
// per layout. Tests that need a usable, denied or missing node read the same row to decide what to
// try, and the wire logs and open counters show which node was reached.
struct LayoutCase {
    std::string layout;
    bool tpmrm0_present;  // a file-status query that follows links succeeds
    // False while tpmrm0_present is true marks a node that exists but refuses opens, as in
    // tpmrm0-denied.
    bool tpmrm0_usable;
    bool tpm0_present;
    bool tpmrm0_link = false;  // /dev/tpmrm0 itself is a symbolic link
};

// In tpmrm0-dangling the link exists but its target does not, so tpmrm0_present is false while
// tpmrm0_link is true.
const LayoutCase layout_cases[] = {
    {"both", true, true, true},
    {"tpm0", false, false, true},
    {"none", false, false, false},
    {"tpmrm0-denied", true, false, true},
    {"tpmrm0-link", true, true, true, true},
    {"tpmrm0-dangling", false, false, true, true},
};

// Throws for a name without a row, so a new layout fails these tests until its expectations are
// added above.
const LayoutCase& current_layout() {
    for (const LayoutCase& c : layout_cases) {
        if (c.layout == layout()) {
            return c;
        }
    }
    throw std::runtime_error("unknown layout '" + layout() + "'");
}

bool present(const char* path) {
    struct stat st = {};
    return ::stat(path, &st) == 0;
}

class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness_available()) {
            GTEST_SKIP() << "needs the software-TPM harness";
        }
        clear_wire_logs();
    }
};

TEST_F(LayoutTest, NodesInDevAreThoseOfTheLayout) {
    const LayoutCase& c = current_layout();
    EXPECT_EQ(present("/dev/tpmrm0"), c.tpmrm0_present);
    EXPECT_EQ(present("/dev/tpm0"), c.tpm0_present);
    struct stat st = {};
    // lstat examines the link itself where present() follows it, so a dangling link is noticed
    // only here.
    const bool is_link = ::lstat("/dev/tpmrm0", &st) == 0 && S_ISLNK(st.st_mode);
    EXPECT_EQ(is_link, c.tpmrm0_link);
}

TEST_F(LayoutTest, TrafficOnANodeShowsInItsOwnLogOnly) {
    const LayoutCase& c = current_layout();
    struct NodeCase {
        const char* path;
        Node node;
        Node other;
        bool usable;
    };
    // tpm0 has no usable flag of its own: in this table it can be opened wherever it is present.
    for (const NodeCase& n : {NodeCase{"/dev/tpmrm0", Node::tpmrm0, Node::tpm0, c.tpmrm0_usable},
                              NodeCase{"/dev/tpm0", Node::tpm0, Node::tpmrm0, c.tpm0_present}}) {
        SCOPED_TRACE(n.path);
        if (!n.usable) {
            continue;
        }
        clear_wire_logs();
        {
            EsysConnection esys(n.path);
            TPM2B_DIGEST* random = nullptr;
            ASSERT_EQ(Esys_GetRandom(esys.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8, &random), 0u);
            free(random);
        }
        auto log = wire_log(n.node);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().command_code, TPM2_CC_GetRandom);
        EXPECT_TRUE(wire_log(n.other).empty());
    }
}

TEST_F(LayoutTest, DeniedNodeRefusesEveryOpenWithEaccesAndSendsNothing) {
    const LayoutCase& c = current_layout();
    if (!c.tpmrm0_present || c.tpmrm0_usable) {
        GTEST_SKIP() << "layout has no denied node";
    }
    // The counter may already hold refusals from earlier tests, so only its growth is compared:
    // one from the plain open and one from tcti_open_result make 2.
    const std::uint64_t denied_before = node_stats(Node::tpmrm0).denied_opens;
    errno = 0;
    int fd = ::open("/dev/tpmrm0", O_RDWR | O_NONBLOCK);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    if (fd >= 0) {
        ::close(fd);
    }
    EXPECT_NE(tcti_open_result("/dev/tpmrm0"), 0u);
    EXPECT_EQ(node_stats(Node::tpmrm0).denied_opens, denied_before + 2);
    EXPECT_TRUE(wire_log(Node::tpmrm0).empty());
    EXPECT_TRUE(wire_log(Node::tpm0).empty());
}

TEST_F(LayoutTest, MissingNodesCannotBeOpened) {
    const LayoutCase& c = current_layout();
    // A dangling link counts as missing too, since present means that the target exists. In
    // layouts with both nodes present, neither branch runs.
    if (!c.tpmrm0_present) {
        EXPECT_NE(tcti_open_result("/dev/tpmrm0"), 0u);
    }
    if (!c.tpm0_present) {
        EXPECT_NE(tcti_open_result("/dev/tpm0"), 0u);
    }
}

}  // namespace
}  // namespace tavek::swtpm::test
