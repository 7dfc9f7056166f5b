// SPDX-License-Identifier: Apache-2.0
#include "mutations.hpp"

#include "control/control_text.hpp"
#include "stages/mutation/damage_stage.hpp"

namespace tavek::swtpm {

bool MutationTable::apply(std::string_view line, std::string& error) {
    auto words = split_words(line);
    if (words.empty()) {
        return true;
    }
    if (words[0] == "clear" && words.size() == 1) {
        armed_.clear();
        return true;
    }
    if (words[0] != "arm" || words.size() < 4 || words.size() > 5) {
        error = "expected 'arm CC SEED KIND [COUNT]' or 'clear'";
        return false;
    }
    auto cc = parse_number(words[1], "CC", 0, 0xffffffffu);
    auto seed = parse_number(words[2], "SEED", 0, UINT64_MAX);
    auto kind = mutation_from_name(words[3]);
    auto count = words.size() == 5 ? parse_number(words[4], "COUNT", 0, UINT64_MAX) : 0;
    for (const auto* n : {&cc, &seed, &count}) {
        if (!*n) {
            error = n->error();
            return false;
        }
    }
    if (!kind) {
        error = "kind must be truncate, extend, flip, size-lie, garbage or any";
        return false;
    }
    armed_.push_back({static_cast<std::uint32_t>(*cc), *seed, *kind, *count});
    return true;
}

std::optional<Mutated> MutationTable::on_response(std::uint32_t command_code, std::span<const std::uint8_t> response) {
    for (auto it = armed_.begin(); it != armed_.end(); ++it) {
        if (it->command_code != command_code) {
            continue;
        }
        Mutated m = mutate_response(response, command_code, it->seed + it->applied, it->kind);
        if (++it->applied == it->count) {
            armed_.erase(it);
        }
        return m;
    }
    return std::nullopt;
}

std::string MutationTable::text() const {
    std::string out;
    for (const Entry& e : armed_) {
        out += "armed cc=" + hex32(e.command_code) + " seed=" + std::to_string(e.seed) +
               " kind=" + std::string(mutation_name(e.kind)) + " count=" + std::to_string(e.count) +
               " applied=" + std::to_string(e.applied) + "\n";
    }
    return out;
}

std::unique_ptr<StageModule> mutation_module() {
    return std::make_unique<DamageModule<MutationTable>>("mutate", "mutation");
}

}  // namespace tavek::swtpm
