// SPDX-License-Identifier: Apache-2.0
// Help text: wrapping, and usage lines that agree with the option lists.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli.hpp"
#include "formats/json.hpp"

namespace tavek::host {
namespace {

TEST(Wrap, KeepsLinesWithinTheWidthAndIndentsContinuations) {
    const std::string text = "aaaa bbbb cccc dddd eeee";
    // The first line holds exactly 9 characters. The indent counts toward the width: two spaces
    // and "cccc dddd" would be 11, so each later word gets its own line.
    EXPECT_EQ(wrap(text, 9, 2), "aaaa bbbb\n  cccc\n  dddd\n  eeee");
    EXPECT_EQ(wrap(text, 10, 0), "aaaa bbbb\ncccc dddd\neeee");
    // A word longer than the width is not split; it stands alone on its line.
    EXPECT_EQ(wrap("averyveryverylongword x", 5, 0), "averyveryverylongword\nx");
    EXPECT_EQ(wrap("", 5, 0), "");
}

// Builds one fixed command, demo with the operand IN, so tests differ only in the options and in
// whether the plug-in is needed.
Command command_with(std::vector<Option> options, bool needs_plugin) {
    Command command{"demo", "IN", 1, 1, "Demonstrate.", "", std::move(options), nullptr};
    command.needs_plugin = needs_plugin;
    return command;
}

TEST(UsageLine, RequiredOptionsHaveNoBracketsAndPluginOnlyWhenNeeded) {
    // The fourth field marks an option as required; where it is left out, as for --raw, the option
    // is bracketed. An empty value name puts nothing after the option.
    const auto with_plugin = command_with({{"--nonce", "HEX", "n", true}, {"--raw", "", "r"}}, true);
    EXPECT_EQ(usage_line(with_plugin), "tavek-tpm demo --nonce HEX [--raw] [--plugin PATH] IN");
    const auto without = command_with({{"--nonce", "HEX", "n", true}}, false);
    EXPECT_EQ(usage_line(without), "tavek-tpm demo --nonce HEX IN");
    EXPECT_EQ(command_help(without).find("--plugin"), std::string::npos);
}

TEST(Invocation, ShortHelpAndPluginOnlyWhereListed) {
    const auto without = command_with({}, false);
    // Help is accepted although the operand IN is missing.
    EXPECT_TRUE(Invocation(without, {"-h"}, "").help_requested());
    EXPECT_THROW(Invocation(without, {"--plugin", "x.so", "in"}, ""), std::exception);
    const auto with_plugin = command_with({}, true);
    // These are the arguments that threw above, so needs_plugin alone decides.
    EXPECT_NO_THROW(Invocation(with_plugin, {"--plugin", "x.so", "in"}, ""));
}

struct JsonCase {
    std::string text;
    std::string json;
};

class JsonString : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonString, EscapesAsJsonRequires) { EXPECT_EQ(json_string(GetParam().text), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(Cases, JsonString,
                         testing::Values(JsonCase{"", "\"\""}, JsonCase{"plain text", "\"plain text\""},
                                         JsonCase{"a \"quote\" and \\", "\"a \\\"quote\\\" and \\\\\""},
                                         JsonCase{"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
                                         JsonCase{std::string("nul\0 bell\x07 del\x7f", 15),
                                                  "\"nul\\u0000 bell\\u0007 del\\u007f\""},
                                         JsonCase{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
                                                  "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
                                         JsonCase{"bad \xff lead", "\"bad \\ufffd lead\""},
                                         JsonCase{"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},
                                         JsonCase{"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\""},
                                         JsonCase{"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""}));

}  // namespace
}  // namespace tavek::host
