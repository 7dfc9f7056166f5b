// SPDX-License-Identifier: Apache-2.0
// A stage that damages the TPM's own answers as an armed table says, and
// the control file of lines that arms it: the mutations and the spread
// damage. The table gives `std::optional<Mutated> on_response(code,
// answer)`, `apply(line, error)` and `text()`.
#pragma once

#include "mutate.hpp"
#include "path/stage_module.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tavek::swtpm {

template <class Table>
class DamageStage final : public Stage {
public:
    DamageStage(Table& table, const char* note) : table_(table), note_(note) {}

    // Only the TPM's own answer: the first stage that replaced it decides.
    void on_answer(Exchange& x) override {
        const std::vector<std::uint8_t>* tpm = x.tpm_answer();
        if (!tpm) {
            return;
        }
        if (auto m = table_.on_response(x.command_code, *tpm)) {
            x.replace(std::move(m->bytes));
            x.note(note_, "mutation=" + std::string(mutation_name(m->applied)), true);
        }
    }

private:
    Table& table_;
    const char* note_;
};

template <class Table>
class DamageModule final : public StageModule {
public:
    // The control file's name, and the name of the note the stage leaves.
    DamageModule(const char* file, const char* note) : file_(file), note_(note) {}

    void add_files(ControlRegistry& files, const HarnessParts& /*parts*/) override {
        files.add(std::make_unique<TableFile<Table>>(file_, table_));
    }
    std::unique_ptr<Stage> make_stage(const HarnessParts& /*parts*/,
                                      std::vector<std::unique_ptr<Stage>>& /*after*/) override {
        return std::make_unique<DamageStage<Table>>(table_, note_);
    }

private:
    const char* file_;
    const char* note_;
    Table table_;
};

}  // namespace tavek::swtpm
