// SPDX-License-Identifier: Apache-2.0
// The command path's rules, in-process: the way in stops at the stage that
// answers or refuses, the way back visits the stages before it in reverse,
// and the stage that answered does not see its own answer.
#include "path/command_path.hpp"
#include "stages/faults/faults.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace tavek::swtpm {
namespace {

// A stage that writes down what it sees, and does what it was told to on
// the way in.
class Recorder final : public Stage {
public:
    // What a Recorder does besides recording: watch does nothing more, answer and refuse act on
    // the way in, and replace_back acts on the way back, but only on an answer still marked as the
    // TPM's.
    enum class Does { watch, answer, refuse, replace_back };
    // All recorders of a path share one vector by reference, so it shows the order across stages
    // and must outlive them.
    Recorder(std::string name, Does does, std::vector<std::string>& seen)
        : name_(std::move(name)), does_(does), seen_(seen) {}

    void on_command(Exchange& x) override {
        seen_.push_back("in:" + name_);
        if (does_ == Does::answer) {
            if (name_ == "tpm") {
                x.tpm_answered(error_response(0x101));
            } else {
                x.answer(error_response(0x101));
            }
        } else if (does_ == Does::refuse) {
            x.refusal = EINVAL;
        }
    }
    void on_answer(Exchange& x) override {
        seen_.push_back("back:" + name_ + (x.tpm_answer() ? "(tpm)" : ""));
        if (does_ == Does::replace_back && x.tpm_answer()) {
            x.replace(error_response(0x922));
        }
    }

private:
    std::string name_;
    Does does_;
    std::vector<std::string>& seen_;
};

using Does = Recorder::Does;

// A node open as file 1, its last answer read: the path takes a command
// written to it.
NodeRecord open_node() {
    NodeRecord node;
    node.open(1);
    return node;
}

TEST(CommandPathTest, StagesActInOrderInAndInReverseBack) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, Does>> stages;
        std::vector<std::string> seen;
        int refusal;
    };
    const Case cases[] = {
        {"the TPM answers",
         {{"a", Does::watch}, {"b", Does::watch}, {"tpm", Does::answer}},
         {"in:a", "in:b", "in:tpm", "back:b(tpm)", "back:a(tpm)"},
         0},
        {"a stage answers in the TPM's place",
         {{"a", Does::watch}, {"b", Does::answer}, {"c", Does::watch}, {"tpm", Does::answer}},
         {"in:a", "in:b", "back:a"},
         0},
        {"a stage refuses the write",
         {{"a", Does::watch}, {"b", Does::refuse}, {"tpm", Does::answer}},
         {"in:a", "in:b"},
         EINVAL},
        {"the first stage back that replaces the TPM's answer decides",
         {{"a", Does::replace_back}, {"b", Does::replace_back}, {"tpm", Does::answer}},
         {"in:a", "in:b", "in:tpm", "back:b(tpm)", "back:a"},
         0},
        {"no stage answers", {{"a", Does::watch}}, {"in:a"}, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> seen;
        std::vector<std::unique_ptr<Stage>> stages;
        stages.reserve(c.stages.size());
        for (const auto& [name, does] : c.stages) {
            stages.push_back(std::make_unique<Recorder>(name, does, seen));
        }
        CommandPath path(std::move(stages));
        NodeRecord node = open_node();
        const std::vector<std::uint8_t> command = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7b, 0, 8};
        Exchange x(node, 1, command);
        path.run(x);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(x.refusal, c.refusal);
        EXPECT_EQ(x.response() != nullptr, c.refusal == 0);
    }
}

TEST(CommandPathTest, AReplacedAnswerKeepsWhatTheTpmSaidForTheLog) {
    std::vector<std::string> seen;
    std::vector<std::unique_ptr<Stage>> stages;
    stages.push_back(std::make_unique<Recorder>("damage", Does::replace_back, seen));
    stages.push_back(std::make_unique<Recorder>("tpm", Does::answer, seen));
    CommandPath path(std::move(stages));
    NodeRecord node = open_node();
    const std::vector<std::uint8_t> command = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7b, 0, 8};
    Exchange x(node, 1, command);
    path.run(x);
    ASSERT_TRUE(x.response() && x.tpm_view());
    EXPECT_FALSE(x.tpm_answer());
    EXPECT_EQ(x.tpm_view()->header.code, 0x101u) << "what the TPM answered";
    EXPECT_EQ(*x.response(), error_response(0x922)) << "what the client gets";
}

// An "after" fault replaces only the TPM's own answer: a stage behind it
// that answered in the TPM's place keeps its answer.
TEST(CommandPathTest, AnAfterFaultLeavesTheAnswerOfAnotherStageAlone) {
    for (bool tpm_answers : {true, false}) {
        SCOPED_TRACE(tpm_answers ? "the TPM answers" : "a stage answers in its place");
        FaultTable faults;
        std::string error;
        ASSERT_TRUE(faults.apply("arm 0x17b 1 0x98e after", error)) << error;
        std::vector<std::string> seen;
        std::vector<std::unique_ptr<Stage>> stages;
        stages.push_back(fault_stage(faults));
        if (!tpm_answers) {
            stages.push_back(std::make_unique<Recorder>("profile", Does::answer, seen));
        }
        stages.push_back(std::make_unique<Recorder>("tpm", Does::answer, seen));
        CommandPath path(std::move(stages));
        NodeRecord node = open_node();
        const std::vector<std::uint8_t> command = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7b, 0, 8};
        Exchange x(node, 1, command);
        path.run(x);
        ASSERT_TRUE(x.response());
        EXPECT_EQ(*x.response(), error_response(tpm_answers ? 0x98e : 0x101)) << "only the TPM's answer is replaced";
    }
}

// A stage that writes down the number and arrival the path stamped, and
// what the TPM is sent, then answers as the TPM.
class Stamps final : public Stage {
public:
    struct Seen {
        std::uint64_t seq;
        bool arrived;
        std::vector<std::uint8_t> to_tpm;
    };
    explicit Stamps(std::vector<Seen>& seen) : seen_(seen) {}
    void on_command(Exchange& x) override {
        seen_.push_back({x.seq, x.arrived != 0, std::vector<std::uint8_t>(x.to_tpm().begin(), x.to_tpm().end())});
        x.tpm_answered(error_response(0));
    }

private:
    std::vector<Seen>& seen_;
};

// A stage that sets one byte of what the TPM is sent.
class Rewrites final : public Stage {
public:
    Rewrites(size_t at, std::uint8_t value) : at_(at), value_(value) {}
    void on_command(Exchange& x) override {
        std::vector<std::uint8_t> bytes(x.to_tpm().begin(), x.to_tpm().end());
        bytes[at_] = value_;
        x.rewrite(std::move(bytes));
    }

private:
    size_t at_;
    std::uint8_t value_;
};

// The path, not a stage, numbers a command and stamps its arrival, so the
// first stage already sees both; a write the node's rules refuse takes no
// number.
TEST(CommandPathTest, ThePathNumbersTheCommandsItTakes) {
    std::vector<Stamps::Seen> seen;
    std::vector<std::unique_ptr<Stage>> stages;
    stages.push_back(std::make_unique<Stamps>(seen));
    CommandPath path(std::move(stages));
    NodeRecord node = open_node();
    const std::vector<std::uint8_t> command = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7b, 0, 8};
    const std::vector<std::uint8_t> size_lies = {0x80, 0x01, 0, 0, 0, 13, 0, 0, 0x01, 0x7b, 0, 8};
    for (const auto* bytes : {&command, &size_lies, &command}) {
        Exchange x(node, 1, *bytes);
        path.run(x);
        EXPECT_EQ(x.refusal, bytes == &size_lies ? EINVAL : 0);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].seq, 1u);
    EXPECT_EQ(seen[1].seq, 2u) << "the refused write took no number";
    EXPECT_TRUE(seen[0].arrived && seen[1].arrived);
}

// Each stage that rewrites the command rewrites what the stages before it
// made of it, so no change is lost.
TEST(CommandPathTest, RewritesOfTheCommandAddUp) {
    std::vector<Stamps::Seen> seen;
    std::vector<std::unique_ptr<Stage>> stages;
    stages.push_back(std::make_unique<Rewrites>(10, 0xaa));
    stages.push_back(std::make_unique<Rewrites>(11, 0xbb));
    stages.push_back(std::make_unique<Stamps>(seen));
    CommandPath path(std::move(stages));
    NodeRecord node = open_node();
    const std::vector<std::uint8_t> command = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7b, 0, 8};
    Exchange x(node, 1, command);
    path.run(x);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].to_tpm, (std::vector<std::uint8_t>{0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7b, 0xaa, 0xbb}));
    EXPECT_EQ(std::vector<std::uint8_t>(x.command.begin(), x.command.end()), command) << "the client's command stays";
}

// A fault that fires leaves its note under the fault stage's name; a stage
// behind it asks for that note, not for the fault stage's state.
TEST(CommandPathTest, AFaultThatFiresLeavesItsNote) {
    FaultTable faults;
    std::string error;
    ASSERT_TRUE(faults.apply("arm 0x17b 2 0x98e after", error)) << error;
    std::vector<std::string> seen;
    std::vector<std::unique_ptr<Stage>> stages;
    stages.push_back(fault_stage(faults));
    stages.push_back(std::make_unique<Recorder>("tpm", Does::answer, seen));
    CommandPath path(std::move(stages));
    NodeRecord node = open_node();
    const std::vector<std::uint8_t> command = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7b, 0, 8};
    for (int nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        Exchange x(node, 1, command);
        path.run(x);
        const Note* note = x.noted(fault_note);
        if (nth == 2) {
            ASSERT_TRUE(note);
            EXPECT_EQ(note->field, "fault=after");
            EXPECT_TRUE(note->shows_tpm_answer);
        } else {
            EXPECT_FALSE(note);
        }
    }
    EXPECT_NE(faults.text().find(" seq=2\n"), std::string::npos) << "the fault names the path's number\n"
                                                                 << faults.text();
}

}  // namespace
}  // namespace tavek::swtpm
