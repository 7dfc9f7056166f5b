// SPDX-License-Identifier: Apache-2.0
#include "retry.hpp"

#include "path/stage_module.hpp"
#include "wire.hpp"

#include <tss2/tss2_tpm2_types.h>

#include <ctime>
#include <utility>
#include <vector>

namespace tavek::swtpm {
namespace {

// As the kernel's driver: a command answered with TPM_RC_RETRY (or
// TPM_RC_TESTING, but not a self test's) is sent again after 20 ms, then
// after twice as long each time, until a wait would pass 2 s; then the
// client gets the answer.
class Retry final : public Stage {
public:
    explicit Retry(std::vector<std::unique_ptr<Stage>> below) : below_(std::move(below)) {}

    void on_command(Exchange& x) override {
        const Exchange::Mark mark = x.mark();
        for (unsigned wait_ms = first_wait_ms;; wait_ms *= 2) {
            CommandPath::pass(below_, x);
            const std::vector<std::uint8_t>* answer = x.response();
            if (x.refusal != 0 || !answer) {
                return;
            }
            const auto header = parse_header(*answer);
            const std::uint32_t rc = header ? header->code : 0;
            const bool again = rc == TPM2_RC_RETRY || (rc == TPM2_RC_TESTING && x.command_code != TPM2_CC_SelfTest);
            if (!again || wait_ms > last_wait_ms) {
                break;
            }
            timespec pause{static_cast<time_t>(wait_ms / 1000), static_cast<long>(wait_ms % 1000) * 1'000'000L};
            nanosleep(&pause, nullptr);
            x.rewind(mark);
            ++x.retries;
        }
        if (x.retries != 0) {
            x.note("retry", "retries=" + std::to_string(x.retries));
        }
    }

    void on_close(OpenFile& file) override { CommandPath::close(below_, file); }

private:
    static constexpr unsigned first_wait_ms = 20;
    static constexpr unsigned last_wait_ms = 2000;
    std::vector<std::unique_ptr<Stage>> below_;
};

class RetryModule final : public StageModule {
public:
    std::unique_ptr<Stage> make_stage(const HarnessParts& /*parts*/,
                                      std::vector<std::unique_ptr<Stage>>& after) override {
        return std::make_unique<Retry>(std::exchange(after, {}));
    }
};

}  // namespace

std::unique_ptr<StageModule> retry_module() { return std::make_unique<RetryModule>(); }

}  // namespace tavek::swtpm
