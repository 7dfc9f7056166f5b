// SPDX-License-Identifier: Apache-2.0
#pragma once
// A sink that records every event the plug-in emits, for tests. Installing
// it raises the facility's maximum level; the destructor disconnects it.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/event_log.hpp"

namespace tavek::testing {

struct CapturedEvent {
    log::Level level;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of the single `message` field, or "" if there is none.
    std::string message() const {
        for (const auto& [name, value] : fields) {
            if (name == "message") {
                return value;
            }
        }
        return {};
    }
};

class CaptureSink final : public log::Sink {
public:
    CaptureSink() { log::set_sink(this, log::Level::Trace); }
    ~CaptureSink() override { log::set_sink(nullptr, log::Level::Off); }
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    bool accepts(log::Level, std::string_view) const override { return true; }

    void write(const log::Event& event) override {
        CapturedEvent captured{event.level, std::string(event.target), {}};
        for (const log::Field& field : event.fields) {
            captured.fields.emplace_back(std::string(field.name), std::string(field.value));
        }
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(captured));
    }

    std::vector<CapturedEvent> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<CapturedEvent> events_;
};

}  // namespace tavek::testing
