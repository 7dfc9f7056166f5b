// SPDX-License-Identifier: Apache-2.0
// The control files as the daemon makes them from its stages: their names,
// modes and who may open them, and what a refused write leaves for its
// writer to read.
#include "control/control_file.hpp"
#include "harness/harness_files.hpp"
#include "harness/stage_list.hpp"
#include "stages/tpm/swtpm_link.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tavek::swtpm {
namespace {

// The registry of a daemon, over a TPM that is never started: no file is
// read here that asks the TPM.
class ControlFiles : public ::testing::Test {
protected:
    ControlFiles() {
        tpmrm0_.name = "tpmrm0";
        tpm0_.name = "tpm0";
        const HarnessParts parts{tpm_, nodes_};
        add_control_files(files_, stages_, parts);
    }

    size_t index(const char* name) {
        auto i = files_.find(name);
        EXPECT_TRUE(i) << name;
        return i.value_or(0);
    }
    std::string read(const char* name) { return files_.read(index(name)).value_or("(error)"); }

    SwtpmLink tpm_;
    NodeRecord tpmrm0_, tpm0_;
    NodeRecord* const nodes_[2] = {&tpmrm0_, &tpm0_};
    StageList stages_ = logged_stages();
    ControlRegistry files_;
};

// Every file that reaches the TPM past the nodes or changes what they
// answer opens only for whoever may open the nodes.
TEST_F(ControlFiles, EachFileHasItsModeAndAccess) {
    const struct {
        const char* name;
        mode_t mode;
        bool follows_the_nodes;
    } expected[] = {
        {"log-tpmrm0", 0666, false}, {"log-tpm0", 0666, false}, {"forge", 0666, true},    {"mutate", 0666, true},
        {"spread", 0666, true},      {"faults", 0666, true},    {"warnings", 0666, true}, {"nodes", 0444, false},
        {"census", 0444, false},     {"actions", 0666, true},
    };
    ASSERT_EQ(files_.size(), std::size(expected));
    for (size_t i = 0; i < files_.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(files_.file(i).name(), expected[i].name);
        EXPECT_EQ(files_.file(i).mode(), expected[i].mode);
        EXPECT_EQ(files_.file(i).follows_the_nodes(), expected[i].follows_the_nodes);
    }
}

// Why a write was refused is the file's last line until a write is taken.
TEST_F(ControlFiles, ARefusedWriteIsShownUntilTheNextTakenOne) {
    const struct {
        const char* file;
        const char* refused;
        const char* reason;
        const char* taken;
    } cases[] = {
        {"faults", "arm 0x17b 0 0x101 after", "NTH: 0 is out of range (1 to 18446744073709551615)", "clear"},
        {"warnings", "NV_Read:retry:1 Create:retry:1", "one setting per line", "clear"},
        {"forge", "private-size 70000", "private-size: 70000 is out of range (0 to 65535)", "private-size 12"},
        {"actions", "reboot", "expected 'da-reset' or 'flush-all'", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const size_t i = index(c.file);
        EXPECT_EQ(files_.write(i, c.refused), EINVAL);
        const std::string refused_line = std::string("refused: ") + c.reason + "\n";
        const std::string text = read(c.file);
        ASSERT_GE(text.size(), refused_line.size());
        EXPECT_EQ(text.substr(text.size() - refused_line.size()), refused_line) << text;
        EXPECT_EQ(read(c.file), text) << "reading again shows it again";
        EXPECT_EQ(files_.write(i, c.taken), 0);
        EXPECT_EQ(read(c.file).find("refused:"), std::string::npos);
    }
}

// A file that takes no writes refuses them, and has nothing to explain.
TEST_F(ControlFiles, ReadOnlyFilesRefuseWritesWithoutAReason) {
    const std::string before = read("nodes");
    EXPECT_EQ(before,
              "node=tpmrm0 opens=0 denied=0 waiting=0 open=0 commands=0 busy=0\n"
              "node=tpm0 opens=0 denied=0 waiting=0 open=0 commands=0 busy=0\n");
    EXPECT_EQ(files_.write(index("nodes"), "x"), EACCES);
    EXPECT_EQ(read("nodes"), before);
}

// The wire log shows the node's log; a write or a truncation clears it.
TEST_F(ControlFiles, AWireLogIsClearedByAWriteOrATruncation) {
    tpm0_.log = "seq=1 ...\n";
    EXPECT_EQ(read("log-tpm0"), "seq=1 ...\n");
    EXPECT_EQ(files_.write(index("log-tpm0"), "anything"), 0);
    EXPECT_EQ(read("log-tpm0"), "");
    tpm0_.log = "seq=2 ...\n";
    files_.file(index("log-tpm0")).truncated();
    EXPECT_EQ(read("log-tpm0"), "");
    EXPECT_EQ(tpmrm0_.log, "") << "the other node's log is its own";
}

}  // namespace
}  // namespace tavek::swtpm
