// SPDX-License-Identifier: Apache-2.0
#include "nv_buffer.hpp"

#include "path/stage_module.hpp"
#include "stages/faults/faults.hpp"

#include <vector>

namespace tavek::swtpm {
namespace {

// A read larger than the buffer is refused (unless a fault fires on it);
// what the TPM is asked and answers about the buffer's size is rewritten.
class NvBuffer final : public Stage {
public:
    explicit NvBuffer(const NvBufferProfile& nv_buffer) : nv_buffer_(nv_buffer) {}

    void on_command(Exchange& x) override {
        if (!x.noted(fault_note)) {
            if (auto refused = nv_buffer_.refuse(x.command)) {
                x.note("nv-buffer", "profile=nv-buffer");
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

class NvBufferModule final : public StageModule {
public:
    std::string_view option() const override { return "--nv-buffer"; }
    bool take_option(std::string_view value, std::string& error) override {
        return value.empty() || nv_buffer_.parse(value, error);
    }
    std::unique_ptr<Stage> make_stage(const HarnessParts& /*parts*/,
                                      std::vector<std::unique_ptr<Stage>>& /*after*/) override {
        return nv_buffer_.active() ? std::make_unique<NvBuffer>(nv_buffer_) : nullptr;
    }

private:
    NvBufferProfile nv_buffer_;
};

}  // namespace

std::unique_ptr<StageModule> nv_buffer_module() { return std::make_unique<NvBufferModule>(); }

}  // namespace tavek::swtpm
