#include "lib/event_log.hpp"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace tavek::log {
namespace detail {
std::atomic<int> max_level{static_cast<int>(Level::Off)};
}  // namespace detail

namespace {

std::shared_mutex sink_mutex;
Sink* current_sink = nullptr;

#if defined(TAVEK_STDERR_EVENTS)
// Diagnostic builds only: every event goes to standard error.
class StderrSink final : public Sink {
public:
    bool accepts(Level, std::string_view) const override { return true; }
    void write(const Event& event) override {
        for (const Field& field : event.fields) {
            std::fprintf(stderr, "%.*s %.*s: %.*s\n",
                         static_cast<int>(level_name(event.level).size()), level_name(event.level).data(),
                         static_cast<int>(event.target.size()), event.target.data(),
                         static_cast<int>(field.value.size()), field.value.data());
        }
    }
};

StderrSink stderr_sink;

struct InstallStderrSink {
    InstallStderrSink() { set_sink(&stderr_sink, Level::Trace); }
} install_stderr_sink;
#endif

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
    const Field fields[] = {{"message", message}};
    current_sink->write(Event{level, target, fields});
}
}  // namespace detail

}  // namespace tavek::log
