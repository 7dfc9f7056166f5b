// SPDX-License-Identifier: Apache-2.0
#include "mutations.hpp"

#include "control_text.hpp"

namespace tavek::swtpm {

// The line is parsed and checked in full before armed_ changes, so a refused line leaves the armed
// mutations as they were. A blank line is accepted and does nothing.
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
    // An absent COUNT becomes a result holding 0, so the loop below can check all three numbers
    // alike.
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
    // Arming appends, even for a code already armed: the later entry gets its turn only once the
    // earlier one has used up its count, and never behind one with count 0 until a clear.
    armed_.push_back({static_cast<std::uint32_t>(*cc), *seed, *kind, *count});
    return true;
}

std::optional<Mutated> MutationTable::on_response(std::uint32_t command_code, std::span<const std::uint8_t> response) {
    for (auto it = armed_.begin(); it != armed_.end(); ++it) {
        if (it->command_code != command_code) {
            continue;
        }
        Mutated m = mutate_response(response, command_code, it->seed + it->applied, it->kind);
        // The increment comes first, so a count of 0 never matches and the entry stays. With seed
        // 7 and count 2, the answers use seeds 7 and 8, then the entry goes. Erasing invalidates
        // the iterator, hence the return right after.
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
    // Unlike the mutations, a new arm replaces the old one. A PERCENT of 0 still counts as armed,
    // since percent_ then holds a value. Restarting answers_ makes the draws begin at the seed
    // again.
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
    // The counter moves on even when nothing is damaged: with seed 100, the third answer draws
    // with 102 whatever befell the first two.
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

}  // namespace tavek::swtpm
