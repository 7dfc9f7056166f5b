// SPDX-License-Identifier: Apache-2.0
// Handle spaces, as Linux's resource manager keeps them behind /dev/tpmrm0:
// every open file has its own, and between its commands nothing of it is
// loaded in the TPM. Around each command the space's saved contexts are
// loaded (TPM2_ContextLoad), the command's virtual handles replaced by the
// TPM's, and afterwards the handles in the answer replaced by virtual ones
// and everything saved (TPM2_ContextSave) and flushed again.
//
// Transient objects get virtual handles 0x80FFFFFF downwards, one per slot;
// sessions keep the TPM's handles. A session that is no longer loaded after
// a command (flushed, ended, or saved by the client itself) is forgotten by
// the space, so a session the client saved may be loaded by any later
// client. A GetCapability of handles lists only the space's own objects.
#pragma once

#include "path/node_record.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavek::swtpm {

class SwtpmLink;

inline constexpr std::uint32_t first_virtual_handle = 0x80FFFFFFu;
// The resource manager's layer of response codes (TSS2_RESMGR_TPM_RC_LAYER).
inline constexpr std::uint32_t resource_manager_layer = 0x000B0000u;

// What the TPM says of a command: handles in its handle area, and whether
// its answer starts with a handle.
struct CommandShape {
    unsigned handles = 0;
    bool response_handle = false;
};

class ResourceManager {
public:
    explicit ResourceManager(SwtpmLink& tpm) : tpm_(tpm) {}

    // The TPM's own list of its commands (TPM_CAP_COMMANDS), read once;
    // nullopt for a command the TPM does not have.
    std::optional<CommandShape> shape(std::uint32_t command_code);

    // Before a command of the space: loads its contexts and returns the
    // command with the TPM's handles, or an errno for the client's write (a
    // virtual handle the space does not have: EINVAL). The swaps it made
    // are added to `swaps`.
    struct Prepared {
        int refusal = 0;
        std::vector<std::uint8_t> command;
    };
    Prepared prepare(HandleSpace& space, std::span<const std::uint8_t> command, CommandShape shape,
                     std::vector<Swap>& swaps);
    // After it: the answer's handles made virtual (nullptr: no answer of the
    // TPM's own to map), everything saved and flushed, the space kept. 0 or
    // an errno for the client's write; then the space stays as it was.
    int commit(HandleSpace& space, std::uint32_t command_code, CommandShape shape, std::vector<std::uint8_t>* answer,
               std::vector<Swap>& swaps);
    // A command prepared and never committed (a stage below refused it):
    // what its loading left in the TPM is flushed; the space stays as it
    // was before it.
    void abandon();
    // A closed file: its sessions flushed, its objects forgotten.
    void release(HandleSpace& space);

private:
    struct Loaded {
        HandleSpace space;
        std::array<std::uint32_t, HandleSpace::slots> objects{};  // the TPM's handles while loaded
    };
    bool read_commands();
    std::optional<std::vector<std::uint8_t>> send(std::uint32_t code, std::span<const std::uint8_t> body,
                                                  std::uint32_t handle, std::vector<Swap>& swaps);
    void flush(std::uint32_t handle, std::vector<Swap>& swaps);
    void flush_loaded(std::vector<Swap>& swaps);
    int load(std::vector<Swap>& swaps);
    int map_answer_handle(std::uint32_t command_code, CommandShape shape, std::vector<std::uint8_t>& answer,
                          std::vector<Swap>& swaps);
    int save(std::vector<Swap>& swaps);

    SwtpmLink& tpm_;
    std::optional<std::vector<std::pair<std::uint32_t, CommandShape>>> commands_;
    Loaded work_;  // the space of the command under way
};

class StageModule;
std::unique_ptr<StageModule> space_module();

}  // namespace tavek::swtpm
