// SPDX-License-Identifier: Apache-2.0
#include "control_file.hpp"

#include <cstdio>

namespace tavek::swtpm {

std::optional<size_t> ControlRegistry::find(std::string_view name) const {
    for (size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].file->name() == name) {
            return i;
        }
    }
    return std::nullopt;
}

std::expected<std::string, int> ControlRegistry::read(size_t i) {
    Kept& kept = files_.at(i);
    auto text = kept.file->text();
    if (text) {
        *text += kept.refusal;
    }
    return text;
}

int ControlRegistry::write(size_t i, std::string_view text) {
    Kept& kept = files_.at(i);
    std::optional<Refusal> refused = kept.file->apply(text);
    if (!refused) {
        kept.refusal.clear();
        return 0;
    }
    // Why a write was refused is the file's last line until the next write
    // it takes, so that whoever wrote can read why.
    if (!refused->reason.empty()) {
        std::fprintf(stderr, "tavek-swtpm-fuse: %s: %s\n", kept.file->name().c_str(), refused->reason.c_str());
        kept.refusal = "refused: " + refused->reason + "\n";
    }
    return refused->error;
}

}  // namespace tavek::swtpm
