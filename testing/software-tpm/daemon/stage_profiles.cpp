// SPDX-License-Identifier: Apache-2.0
// The hardware profiles that answer in the TPM's place (profiles.hpp). A
// command a fault fires on is left to the fault.
#include "stages.hpp"

namespace tavek::swtpm {
namespace {

class Warnings final : public Stage {
public:
    explicit Warnings(WarningTable& warnings) : warnings_(warnings) {}

    void on_command(Exchange& x) override {
        if (x.fault) {
            return;
        }
        if (auto warned = warnings_.on_command(x.command_code)) {
            x.answer(error_response(*warned));
            x.profile = "warn";
        }
    }

private:
    WarningTable& warnings_;
};

// A read larger than the buffer is refused; what the TPM is asked and
// answers about the buffer's size is rewritten.
class NvBuffer final : public Stage {
public:
    explicit NvBuffer(const NvBufferProfile& nv_buffer) : nv_buffer_(nv_buffer) {}

    void on_command(Exchange& x) override {
        if (!x.fault) {
            if (auto refused = nv_buffer_.refuse(x.command)) {
                x.answer(std::move(*refused));
                x.profile = "nv-buffer";
                return;
            }
        }
        x.to_tpm = nv_buffer_.rewrite_command(x.command);
    }

    void on_answer(Exchange& x) override { nv_buffer_.rewrite_response(x.command, *x.response); }

private:
    const NvBufferProfile& nv_buffer_;
};

}  // namespace

std::unique_ptr<Stage> warning_stage(WarningTable& warnings) { return std::make_unique<Warnings>(warnings); }
std::unique_ptr<Stage> nv_buffer_stage(const NvBufferProfile& nv_buffer) {
    return std::make_unique<NvBuffer>(nv_buffer);
}

}  // namespace tavek::swtpm
