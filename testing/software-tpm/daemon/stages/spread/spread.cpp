// SPDX-License-Identifier: Apache-2.0
#include "spread.hpp"

#include "control/control_text.hpp"
#include "stages/mutation/damage_stage.hpp"

namespace tavek::swtpm {

bool SpreadTable::apply(std::string_view line, std::string& error) {
    auto words = split_words(line);
    if (words.empty()) {
        return true;
    }
    if (words[0] == "clear" && words.size() == 1) {
        percent_.reset();
        answers_ = 0;
        damaged_ = 0;
        return true;
    }
    if (words[0] != "arm" || words.size() != 3) {
        error = "expected 'arm PERCENT SEED' or 'clear'";
        return false;
    }
    auto percent = parse_number(words[1], "PERCENT", 0, 100);
    auto seed = parse_number(words[2], "SEED", 0, UINT64_MAX);
    for (const auto* n : {&percent, &seed}) {
        if (!*n) {
            error = n->error();
            return false;
        }
    }
    percent_ = static_cast<unsigned>(*percent);
    seed_ = *seed;
    answers_ = 0;
    damaged_ = 0;
    return true;
}

std::optional<Mutated> SpreadTable::on_response(std::uint32_t command_code, std::span<const std::uint8_t> response) {
    if (!percent_) {
        return std::nullopt;
    }
    std::optional<Mutated> m = spread_damage(response, command_code, seed_ + answers_++, *percent_);
    damaged_ += m.has_value();
    return m;
}

std::string SpreadTable::text() const {
    if (!percent_) {
        return "";
    }
    return "armed percent=" + std::to_string(*percent_) + " seed=" + std::to_string(seed_) +
           " answers=" + std::to_string(answers_) + " damaged=" + std::to_string(damaged_) + "\n";
}

std::unique_ptr<StageModule> spread_module() { return std::make_unique<DamageModule<SpreadTable>>("spread", "spread"); }

}  // namespace tavek::swtpm
