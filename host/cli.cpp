// SPDX-License-Identifier: Apache-2.0
#include "cli.hpp"

#include "failure.hpp"

namespace tavek::host {

// Turns a command's declaration into both its parser and its help, so the two cannot list
// different options. The Invocation constructor sorts the arguments into operands, flags and
// values, looking up each option among the command's own and the common ones, and ends in a usage
// error on the first thing that does not fit. The help functions walk the same two lists. The
// plug-in path is only stored while parsing; plugin() loads it on first use.
const Option plugin_option = {"--plugin", "PATH", "load this plug-in (default: see tavek-tpm --help)"};
const Option help_option = {"--help", "", "show this help and exit (also -h)"};

std::vector<Option> common_options(const Command& command) {
    if (command.needs_plugin) {
        return {plugin_option, help_option};
    }
    return {help_option};
}

namespace {

// Searches the command's own options before the common ones, so an own option would win over a
// common one of the same name. The result is a copy because the temporary lists die with the loop.
std::optional<Option> find_option(const Command& command, const std::string& name) {
    const std::string wanted = name == "-h" ? "--help" : name;
    for (const auto& list : {command.options, common_options(command)}) {
        for (const auto& option : list) {
            if (option.name == wanted) {
                return option;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// Only spaces separate words and runs of them collapse into one; a newline in the text counts as
// an ordinary character. With width 5 and indent 2, "aa bb cc" becomes "aa bb" (2 + 1 + 2 fits
// exactly) and then "  cc".
std::string wrap(const std::string& text, std::size_t width, std::size_t indent) {
    std::string out;
    std::size_t column = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        if (word.empty()) {
            continue;
        }
        // At column 0 there is nothing to break away from, so an overlong word does not leave an
        // empty line before it.
        if (column > 0 && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > 0) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out;
}

Invocation::Invocation(const Command& command, std::vector<std::string> args, std::string plugin_path)
    : plugin_path_(std::move(plugin_path)) {
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // A lone "-" is an operand because it stands for standard output. After "--" everything is
        // an operand, even text that starts with a dash.
        if (options_done || arg == "-" || !arg.starts_with("-")) {
            operands_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::optional<std::string> inline_value;
        // Splits at the first "=" only, so a value may itself contain more of them, and "--name="
        // gives an empty value rather than a missing one.
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        const auto option = find_option(command, arg);
        if (!option) {
            exit_with_usage_error("unknown option " + arg + " (see --help)");
        }
        // From here on the declared name is used, so "-h" is recorded as "--help".
        arg = option->name;
        if (option->value.empty()) {
            if (inline_value) {
                exit_with_usage_error(arg + " takes no value");
            }
            if (arg == "--help") {
                help_ = true;
            }
            flags_.insert(arg);
            continue;
        }
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else {
            if (i + 1 >= args.size()) {
                exit_with_usage_error(arg + " needs a value " + option->value);
            }
            // The next argument is taken as it is, even when it starts with a dash, and the
            // increment keeps the loop from reading it again.
            value = args[++i];
        }
        // Kept out of values_, so option("--plugin") returns nothing. If an option is repeated,
        // the last value wins.
        if (arg == "--plugin") {
            plugin_path_ = value;
        } else {
            values_[arg] = value;
        }
    }
    // A request for help must work without operands, so the count is not checked. Option::required
    // is not enforced here either; the command has to test for such options itself.
    if (help_) {
        return;
    }
    if (operands_.size() < command.min_operands || operands_.size() > command.max_operands) {
        exit_with_usage_error("expected " + (command.operands.empty() ? "no operands" : command.operands) + ", got " +
                              std::to_string(operands_.size()) + " operand" + (operands_.size() == 1 ? "" : "s") +
                              " (usage: " + usage_line(command) + ")");
    }
}

std::optional<std::string> Invocation::operand_if(std::size_t i) const {
    if (i < operands_.size()) {
        return operands_[i];
    }
    return std::nullopt;
}

std::optional<std::string> Invocation::option(const std::string& name) const {
    if (const auto it = values_.find(name); it != values_.end()) {
        return it->second;
    }
    return std::nullopt;
}

const Plugin& Invocation::plugin() {
    // Loading waits until a command has made its own checks, and later calls get the same object.
    // The reference lives as long as this Invocation.
    if (!plugin_) {
        plugin_.emplace(Plugin::load(plugin_path_));
    }
    return *plugin_;
}

namespace {

// The usage line as words that must not be split: the program and command
// names, one per option with its value (every option but --help, required
// ones without brackets), and the operands.
std::vector<std::string> usage_words(const Command& command) {
    std::vector<std::string> words = {"tavek-tpm", command.name};
    for (const auto& list : {command.options, common_options(command)}) {
        for (const auto& option : list) {
            if (option.name == "--help") {
                continue;
            }
            const std::string text = option.name + (option.value.empty() ? "" : " " + option.value);
            words.push_back(option.required ? text : "[" + text + "]");
        }
    }
    if (!command.operands.empty()) {
        words.push_back(command.operands);
    }
    return words;
}

// The usage line broken between words to fit 80 columns, continued under
// the first word after the command name.
std::string wrapped_usage(const Command& command) {
    constexpr std::size_t width = help_width;
    const std::size_t indent = ("usage: tavek-tpm " + command.name + " ").size();
    std::string text = "usage:";
    std::size_t column = text.size();
    for (const auto& word : usage_words(command)) {
        // For "quote" indent is 23: a new line gets 22 spaces and the space before the word makes
        // 23. The second condition keeps the first word after the command name on its line and
        // stops an overlong word from breaking twice.
        if (column + 1 + word.size() > width && column > indent) {
            text += "\n" + std::string(indent - 1, ' ');
            column = indent - 1;
        }
        text += " " + word;
        column += 1 + word.size();
    }
    return text;
}

}  // namespace

std::string usage_line(const Command& command) {
    std::string line;
    for (const auto& word : usage_words(command)) {
        line += (line.empty() ? "" : " ") + word;
    }
    return line;
}

std::string command_help(const Command& command) {
    std::string text = wrapped_usage(command) + "\n\n" + wrap(command.summary, help_width, 0) + "\n";
    if (!command.details.empty()) {
        text += "\n" + command.details + "\n";
    }
    text += "\noptions:\n";
    constexpr std::size_t help_column = 20;
    for (const auto& list : {command.options, common_options(command)}) {
        for (const auto& option : list) {
            std::string left = "  " + option.name + (option.value.empty() ? "" : " " + option.value);
            // A left part of up to 18 characters shares its line with the help: "
            // --accept-any-key" is exactly 18 and fits. A longer one gets a line of its own, and
            // the cleared text is then padded to an empty column.
            if (left.size() + 2 > help_column) {
                text += left + "\n";
                left.clear();
            }
            left.resize(help_column, ' ');
            // Continuation lines of the help start under its first word.
            std::string help = wrap(option.help, help_width - help_column, 0);
            for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1)) {
                help.insert(at + 1, help_column, ' ');
            }
            text += left + help + "\n";
        }
    }
    text += "\nexit status: 0 success, 1 the operation or a check failed, 2 usage error\n";
    return text;
}

}  // namespace tavek::host
