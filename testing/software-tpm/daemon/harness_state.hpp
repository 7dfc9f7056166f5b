// SPDX-License-Identifier: Apache-2.0
// What the control files arm and the stages of the command path act on:
// faults, mutations, spread damage, a forged answer and the hardware
// profiles. One object, made when the daemon starts; the control files
// (control_files.cpp) change it, and each stage holds the part it acts on
// (harness_setup.cpp). The FUSE glue (harness_fs.hpp) only passes it on.
#pragma once

#include "faults.hpp"
#include "mutations.hpp"
#include "profiles.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tavek::swtpm {

// An armed forged answer (the control file `forge`), and what fired.
struct ForgeOrder {
    std::optional<std::uint16_t> private_size;  // for the next successful TPM2_Create answer
    std::string forged;                         // "forged private-size=N seq=S" lines
};

// How the TPM behind the logged nodes differs from swtpm (see profiles.hpp).
struct HardwareProfiles {
    NvBufferProfile nv_buffer;
    LatencyProfile latency;
    WarningTable warnings;
};

struct HarnessState {
    FaultTable faults;
    MutationTable mutations;
    SpreadTable spread;
    ForgeOrder forge;
    HardwareProfiles profiles;
};

}  // namespace tavek::swtpm
