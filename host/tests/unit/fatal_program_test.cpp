// SPDX-License-Identifier: Apache-2.0
// The blob code tavek-tpm shares with the plug-in ends the process on
// exhausted memory with one line on standard error; the line names the
// plug-in unless the program running the code named itself.
#include <gtest/gtest.h>

#include "backend/fatal.hpp"

namespace {

TEST(FatalProgram, TheLastLineNamesTheProgramThatRunsTheCode) {
    struct Case {
        const char* program;  // given to set_fatal_program, or none
        const char* line;
    };
    for (const Case& c : {Case{nullptr, "^tavek-tpm-plugin: fatal: out of memory\n$"},
                          Case{"tavek-tpm", "^tavek-tpm: fatal: out of memory\n$"}}) {
        SCOPED_TRACE(c.line);
        EXPECT_DEATH(
            {
                if (c.program != nullptr) {
                    tavek::set_fatal_program(c.program);
                }
                tavek::fatal("out of memory");
            },
            c.line);
    }
}

}  // namespace
