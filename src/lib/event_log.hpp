// SPDX-License-Identifier: Apache-2.0
#pragma once
// The plug-in's logging facility: process-wide, levels, targets and named
// fields. It starts with no sink and its maximum level off, so an event
// costs one comparison and is never formatted unless a sink is connected.
// Nothing exported connects one; tests do it through set_sink(), and the
// diagnostic twin of the plug-in connects a standard-error sink at load time
// (stderr_sink.cpp, linked only into the twin).
#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavek::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;

struct Field {
    std::string_view name;
    std::string_view value;
};

struct Event {
    Level level;
    std::string_view target;
    std::span<const Field> fields;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool accepts(Level level, std::string_view target) const = 0;
    // May be called from several threads at once.
    virtual void write(const Event& event) = 0;
};

// Connects `sink` (or disconnects with nullptr) and sets the maximum level.
// The caller keeps the sink alive until it is disconnected.
void set_sink(Sink* sink, Level max_level) noexcept;

namespace detail {
extern std::atomic<int> max_level;
using MessageMaker = std::string (*)(void* context);
// Formats the message (through `make`) only if a sink accepts the event.
void deliver(Level level, std::string_view target, MessageMaker make, void* context);
}  // namespace detail

inline bool level_enabled(Level level) noexcept {
    return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Emits an event with the single field `message`; `make_message` is called
// only if a sink is connected, the maximum level admits the event and the
// sink accepts its level and target.
template <class MakeMessage>
void emit(Level level, std::string_view target, MakeMessage&& make_message) {
    if (!level_enabled(level)) {
        return;
    }
    detail::deliver(
        level, target,
        [](void* context) -> std::string { return (*static_cast<std::remove_reference_t<MakeMessage>*>(context))(); },
        &make_message);
}

inline constexpr std::string_view plugin_target = "tavek_tpm_plugin";
inline constexpr std::string_view backend_target = "tavek_tpm_plugin::backend::imp";

}  // namespace tavek::log
