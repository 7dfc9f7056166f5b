#include "cli.hpp"

#include "failure.hpp"

namespace tavek::host {

const std::vector<Option> common_options = {
    {"--plugin", "PATH", "load the plug-in from PATH, not the installed or built one"},
    {"--help", "", "show this help and exit"},
};

namespace {

const Option* find_option(const Command& command, const std::string& name) {
    for (const auto* list : {&command.options, &common_options}) {
        for (const auto& option : *list) {
            if (option.name == name) return &option;
        }
    }
    return nullptr;
}

}  // namespace

Invocation::Invocation(const Command& command, std::vector<std::string> args, std::string plugin_path)
    : plugin_path_(std::move(plugin_path)) {
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (options_done || arg == "-" || !arg.starts_with("-")) {
            operands_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::optional<std::string> inline_value;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        const Option* option = find_option(command, arg);
        if (option == nullptr) usage_error("unknown option " + arg + " (see --help)");
        if (option->value.empty()) {
            if (inline_value) usage_error(arg + " takes no value");
            if (arg == "--help") help_ = true;
            flags_.insert(arg);
            continue;
        }
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else {
            if (i + 1 >= args.size()) usage_error(arg + " needs a value " + option->value);
            value = args[++i];
        }
        if (arg == "--plugin") {
            plugin_path_ = value;
        } else {
            values_[arg] = value;
        }
    }
    if (help_) return;
    if (operands_.size() < command.min_operands || operands_.size() > command.max_operands) {
        usage_error("expected " + (command.operands.empty() ? "no operands" : command.operands) +
                    ", got " + std::to_string(operands_.size()) + " operand" +
                    (operands_.size() == 1 ? "" : "s") + " (usage: " + usage_line(command) + ")");
    }
}

std::optional<std::string> Invocation::operand_if(std::size_t i) const {
    if (i < operands_.size()) return operands_[i];
    return std::nullopt;
}

std::optional<std::string> Invocation::option(const std::string& name) const {
    if (const auto it = values_.find(name); it != values_.end()) return it->second;
    return std::nullopt;
}

const Plugin& Invocation::plugin() {
    if (!plugin_) plugin_.emplace(Plugin::load(plugin_path_));
    return *plugin_;
}

namespace {

// The usage line as words that must not be split: the program and command
// names, one per option with its value, and the operands.
std::vector<std::string> usage_words(const Command& command) {
    std::vector<std::string> words = {"tavek-tpm", command.name};
    for (const auto& option : command.options) {
        const std::string text = option.name + (option.value.empty() ? "" : " " + option.value);
        words.push_back(option.required ? text : "[" + text + "]");
    }
    if (!command.operands.empty()) words.push_back(command.operands);
    return words;
}

// The usage line broken between words to fit 80 columns, continued under
// the first word after the command name.
std::string wrapped_usage(const Command& command) {
    constexpr std::size_t width = 80;
    const std::size_t indent = ("usage: tavek-tpm " + command.name + " ").size();
    std::string text = "usage:";
    std::size_t column = text.size();
    for (const auto& word : usage_words(command)) {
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
    for (const auto& word : usage_words(command)) line += (line.empty() ? "" : " ") + word;
    return line;
}

std::string command_help(const Command& command) {
    std::string text = wrapped_usage(command) + "\n\n" + command.summary + "\n";
    if (!command.details.empty()) text += "\n" + command.details + "\n";
    text += "\noptions:\n";
    for (const auto* list : {&command.options, &common_options}) {
        for (const auto& option : *list) {
            std::string left = "  " + option.name + (option.value.empty() ? "" : " " + option.value);
            if (left.size() < 18) left.resize(18, ' ');
            text += left + "  " + option.help + "\n";
        }
    }
    text +=
        "\nexit status: 0 success, 1 the operation or a check failed, 2 usage error\n";
    return text;
}

}  // namespace tavek::host
