// SPDX-License-Identifier: Apache-2.0
// The command path's rules, in-process: the way in stops at the stage that
// answers or refuses, the way back visits the stages before it in reverse,
// and the stage that answered does not see its own answer.
#include "command_path.hpp"
#include "stages.hpp"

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
    enum class Does { watch, answer, refuse, replace_back };
    Recorder(std::string name, Does does, std::vector<std::string>& seen)
        : name_(std::move(name)), does_(does), seen_(seen) {}

    void on_command(Exchange& x) override {
        seen_.push_back("in:" + name_);
        if (does_ == Does::answer) {
            x.answer(error_response(0x101));
            x.from_tpm = name_ == "tpm";
        } else if (does_ == Does::refuse) {
            x.refusal = EINVAL;
        }
    }
    void on_answer(Exchange& x) override {
        seen_.push_back("back:" + name_ + (x.from_tpm ? "(tpm)" : ""));
        if (does_ == Does::replace_back && x.from_tpm) {
            x.replace(error_response(0x922));
        }
    }

private:
    std::string name_;
    Does does_;
    std::vector<std::string>& seen_;
};

using Does = Recorder::Does;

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
        for (const auto& [name, does] : c.stages) {
            stages.push_back(std::make_unique<Recorder>(name, does, seen));
        }
        const CommandPath path(std::move(stages));
        DeviceNode node;
        const std::vector<std::uint8_t> command = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7b, 0, 8};
        Exchange x(node, 1, command);
        path.run(x);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(x.refusal, c.refusal);
        EXPECT_EQ(x.response.has_value(), c.refusal == 0);
    }
}

TEST(CommandPathTest, AReplacedAnswerKeepsWhatTheTpmSaidForTheLog) {
    std::vector<std::string> seen;
    std::vector<std::unique_ptr<Stage>> stages;
    stages.push_back(std::make_unique<Recorder>("damage", Does::replace_back, seen));
    stages.push_back(std::make_unique<Recorder>("tpm", Does::answer, seen));
    const CommandPath path(std::move(stages));
    DeviceNode node;
    const std::vector<std::uint8_t> command = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7b, 0, 8};
    Exchange x(node, 1, command);
    path.run(x);
    ASSERT_TRUE(x.response && x.tpm_view);
    EXPECT_FALSE(x.from_tpm);
    EXPECT_EQ(x.tpm_view->header.code, 0x101u) << "what the TPM answered";
    EXPECT_EQ(*x.response, error_response(0x922)) << "what the client gets";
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
        const CommandPath path(std::move(stages));
        DeviceNode node;
        const std::vector<std::uint8_t> command = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7b, 0, 8};
        Exchange x(node, 1, command);
        x.command_code = 0x17b;
        path.run(x);
        ASSERT_TRUE(x.response);
        EXPECT_EQ(*x.response, error_response(tpm_answers ? 0x98e : 0x101)) << "only the TPM's answer is replaced";
    }
}

}  // namespace
}  // namespace tavek::swtpm
