#include "cli.hpp"

#include "failure.hpp"

namespace tavek::host {

const std::vector<Option> common_options = {
    {"--plugin", "PATH", "load the plug-in from PATH instead of the installed or built one"},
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

std::string usage_line(const Command& command) {
    std::string line = "tavek-tpm " + command.name;
    for (const auto& option : command.options) {
        line += " [" + option.name + (option.value.empty() ? "" : " " + option.value) + "]";
    }
    if (!command.operands.empty()) line += " " + command.operands;
    return line;
}

std::string command_help(const Command& command) {
    std::string text = "usage: " + usage_line(command) + "\n\n" + command.summary + "\n";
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
