// SPDX-License-Identifier: Apache-2.0
// The hardware profiles that answer in the TPM's place (profiles.hpp). A
// command a fault fires on is left to the fault.
#include "stages.hpp"

#include <vector>

namespace tavek::swtpm {
namespace {

class Warnings final : public Stage {
public:
    explicit Warnings(WarningTable& warnings) : warnings_(warnings) {}

    void on_command(Exchange& x) override {
        if (x.noted(fault_note)) {
            return;
        }
        if (auto warned = warnings_.on_command(x.command_code)) {
            x.note(warning_note, "profile=warn");
            x.answer(error_response(*warned));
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
        if (!x.noted(fault_note)) {
            if (auto refused = nv_buffer_.refuse(x.command)) {
                x.note(nv_buffer_note, "profile=nv-buffer");
                x.answer(std::move(*refused));
                return;
            }
        }
        x.rewrite(nv_buffer_.rewrite_command(x.to_tpm()));
    }

    void on_answer(Exchange& x) override {
        if (std::vector<std::uint8_t>* tpm = x.tpm_answer()) {
            nv_buffer_.rewrite_response(x.command, *tpm);
        }
    }

private:
    const NvBufferProfile& nv_buffer_;
};

}  // namespace

std::unique_ptr<Stage> warning_stage(WarningTable& warnings) { return std::make_unique<Warnings>(warnings); }
std::unique_ptr<Stage> nv_buffer_stage(const NvBufferProfile& nv_buffer) {
    return std::make_unique<NvBuffer>(nv_buffer);
}

}  // namespace tavek::swtpm
