// SPDX-License-Identifier: Apache-2.0
#pragma once
// The command line of one subcommand: its operands, flags and options, as
// declared in its Command entry, parsed from argv with usage errors thrown
// as Failure(exit_usage, ...).
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugin/plugin.hpp"

namespace tavek::host {

struct Option {
    std::string name;   // "--nonce"
    std::string value;  // "HEX" for an option that takes a value, "" for a flag
    std::string help;
    bool required = false;  // shown without brackets in the usage line
};

class Invocation;

struct Command {
    std::string name;
    std::string operands;  // e.g. "IN BLOB", shown in the usage line
    std::size_t min_operands = 0;
    std::size_t max_operands = 0;
    std::string summary;  // one line, for the command list
    std::string details;  // paragraphs for --help, after the usage line
    std::vector<Option> options;
    std::function<int(Invocation&)> run;
    bool needs_plugin = true;  // false: --plugin is not among its options
};

// The options a command accepts besides its own: --plugin (when it needs
// the plug-in) and --help (also spelt -h).
std::vector<Option> common_options(const Command& command);

// Help text is wrapped to this width.
inline constexpr std::size_t help_width = 80;

// `text` as lines of at most `width` columns; every line after the first
// starts with `indent` spaces. Words longer than a line stay whole.
std::string wrap(const std::string& text, std::size_t width, std::size_t indent);

class Invocation {
public:
    Invocation(const Command& command, std::vector<std::string> args, std::string plugin_path);

    bool help_requested() const { return help_; }
    const std::string& operand(std::size_t i) const { return operands_.at(i); }
    std::optional<std::string> operand_if(std::size_t i) const;
    bool flag(const std::string& name) const { return flags_.contains(name); }
    std::optional<std::string> option(const std::string& name) const;

    // Loads the plug-in the first time a command asks for it.
    const Plugin& plugin();

private:
    bool help_ = false;
    std::vector<std::string> operands_;
    std::set<std::string> flags_;
    std::map<std::string, std::string> values_;
    std::string plugin_path_;
    std::optional<Plugin> plugin_;
};

std::string usage_line(const Command& command);
std::string command_help(const Command& command);

}  // namespace tavek::host
