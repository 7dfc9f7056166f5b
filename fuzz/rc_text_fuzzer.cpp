// SPDX-License-Identifier: Apache-2.0
// Every 32-bit response code renders as one non-empty line without a crash;
// a TSS layer's memory code ends the process instead (tested on its own).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/rc_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    TSS2_RC rc = 0;
    std::memcpy(&rc, data, sizeof rc);
    if (tavek::is_out_of_memory(rc)) {
        return 0;
    }
    for (const std::string& text : {tavek::rc_text(rc), tavek::rc_structure(rc)}) {
        if (text.empty() || text.find('\n') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
