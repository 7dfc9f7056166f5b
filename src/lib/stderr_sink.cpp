// SPDX-License-Identifier: Apache-2.0
// Linked only into the diagnostic twin, libtavek_tpm_plugin_diag.so: when
// the twin is loaded, this connects a sink that writes every event to
// standard error, one line each, as
//     <LEVEL> <target>: <message>
// e.g. "ERROR tavek_tpm_plugin: tavek_tpm_unseal: sealed blob too short".
// The silent plug-in is built from the same objects without this file.
#include <cstdio>
#include <string>

#include "lib/event_log.hpp"

namespace tavek::log {
namespace {

class StderrSink final : public Sink {
public:
    bool accepts(Level, std::string_view) const override { return true; }
    void write(const Event& event) override {
        for (const Field& field : event.fields) {
            // One write per line, so lines of concurrent calls do not mix.
            std::string line;
            line.reserve(field.value.size() + 48);
            line.append(level_name(event.level)).append(" ").append(event.target).append(": ");
            // A message never spans lines: a line break in it would look like
            // a second event to whoever reads the stream.
            for (const char c : field.value) {
                line.push_back(c == '\n' || c == '\r' ? ' ' : c);
            }
            line.push_back('\n');
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
};

StderrSink stderr_sink;

struct InstallStderrSink {
    InstallStderrSink() { set_sink(&stderr_sink, Level::Trace); }
    ~InstallStderrSink() { set_sink(nullptr, Level::Off); }
} install_stderr_sink;

}  // namespace
}  // namespace tavek::log
