// SPDX-License-Identifier: Apache-2.0
#include "stages.hpp"

#include <cerrno>

namespace tavek::swtpm {
namespace {

// Largest command the kernel's TPM device takes (TPM_BUFSIZE).
constexpr size_t max_command_size = 4096;

class NodeRules final : public Stage {
public:
    void on_command(Exchange& x) override {
        if (x.fh != x.node.owner || !x.node.open) {
            x.refusal = EBADF;
            return;
        }
        // The kernel device refuses a new command while the last response
        // has not been read at all; a response read in part is dropped.
        if (!x.node.response_read) {
            x.refusal = EBUSY;
            return;
        }
        if (x.command.size() > max_command_size) {
            x.refusal = E2BIG;
            return;
        }
        auto header = parse_header(x.command);
        if (!header || header->size != x.command.size()) {
            x.refusal = EINVAL;
            return;
        }
        x.command_code = header->code;
    }
};

}  // namespace

std::unique_ptr<Stage> node_rules_stage() { return std::make_unique<NodeRules>(); }

}  // namespace tavek::swtpm
