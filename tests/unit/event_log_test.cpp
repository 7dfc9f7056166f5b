// SPDX-License-Identifier: Apache-2.0
// The logging facility: an event is formatted only when it can reach a
// sink, and reaches only a sink that takes its level and target.
#include "lib/event_log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavek::log {
namespace {

// Takes events of one target only.
class OneTargetSink final : public Sink {
public:
    explicit OneTargetSink(std::string_view target) : target_(target) {}
    bool accepts(Level, std::string_view target) const override { return target == target_; }
    void write(const Event& event) override {
        // One entry is recorded per field, so an event without fields would leave no trace in
        // seen.
        for (const Field& f : event.fields) {
            seen.push_back(std::string(event.target) + " " + std::string(level_name(event.level)) + " " +
                           std::string(f.name) + "=" + std::string(f.value));
        }
    }
    std::vector<std::string> seen;

private:
    // A view, not a copy: the text given to the constructor must outlive the sink.
    std::string_view target_;
};

// Stands in for a message formatter and counts how often it is run.
struct Counting {
    int calls = 0;
    std::string operator()() {
        ++calls;
        return "text";
    }
};

TEST(EventLog, WithoutASinkNothingIsFormatted) {
    // With the maximum at Trace no level is filtered out, which leaves the missing sink as the
    // reason nothing runs.
    set_sink(nullptr, Level::Trace);
    Counting make;
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        // std::ref keeps the count in make even if the callable is copied on the way.
        emit(level, plugin_target, std::ref(make));
    }
    EXPECT_EQ(make.calls, 0);
}

TEST(EventLog, TheMaximumLevelFiltersBeforeFormatting) {
    OneTargetSink sink(plugin_target);
    set_sink(&sink, Level::Error);
    Counting make;
    emit(Level::Debug, plugin_target, std::ref(make));
    EXPECT_EQ(make.calls, 0);
    emit(Level::Error, plugin_target, std::ref(make));
    EXPECT_EQ(make.calls, 1);
    // The sink is a local, so it is unregistered before it goes out of scope.
    set_sink(nullptr, Level::Off);
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"tavek_tpm_plugin ERROR message=text"}));
}

TEST(EventLog, OnlyTheTargetsTheSinkAcceptsArrive) {
    OneTargetSink sink(backend_target);
    // Trace lets both events past the level check, so only accepts can tell them apart.
    set_sink(&sink, Level::Trace);
    emit(Level::Error, plugin_target, [] { return std::string("refused"); });
    emit(Level::Debug, backend_target, [] { return std::string("taken"); });
    set_sink(nullptr, Level::Off);
    // Emitted with no sink set, this must not add a second entry to seen.
    emit(Level::Debug, backend_target, [] { return std::string("after removal"); });
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"tavek_tpm_plugin::backend::imp DEBUG message=taken"}));
}

}  // namespace
}  // namespace tavek::log
