// SPDX-License-Identifier: Apache-2.0
#include "lib/event_log.hpp"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace tavek::log {
namespace detail {
// Routes admitted events to one process-wide sink. set_sink() swaps the pointer under the
// exclusive lock, while deliver() holds the shared lock through the write, so threads can log
// together and the old sink is out of use once set_sink() returns.
std::atomic<int> max_level{static_cast<int>(Level::Off)};
}  // namespace detail

namespace {

std::shared_mutex sink_mutex;
Sink* current_sink = nullptr;

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Off: return "OFF";
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

void set_sink(Sink* sink, Level max_level) noexcept {
    std::unique_lock lock(sink_mutex);
    current_sink = sink;
    // A null sink forces Off whatever max_level says. Relaxed order is enough because deliver()
    // checks the pointer again under the lock.
    detail::max_level.store(sink == nullptr ? static_cast<int>(Level::Off) : static_cast<int>(max_level),
                            std::memory_order_relaxed);
}

namespace detail {
void deliver(Level level, std::string_view target, MessageMaker make, void* context) {
    std::shared_lock lock(sink_mutex);
    if (current_sink == nullptr || !current_sink->accepts(level, target)) {
        return;
    }
    const std::string message = make(context);
    // The field only views message, so a sink must copy any text it keeps after write().
    const Field fields[] = {{"message", message}};
    current_sink->write(Event{level, target, fields});
}
}  // namespace detail

}  // namespace tavek::log
