// SPDX-License-Identifier: Apache-2.0
#include "harness_files.hpp"

#include "control/control_text.hpp"
#include "tpm_actions.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavek::swtpm {
namespace {

// Defines the harness's own control files and registers them behind those of the stages. The text
// of `nodes` is put together from the node records in memory, that of `census` by asking the TPM,
// and that of `actions` is the result line of the last action. A write to `actions` runs commands
// on the TPM, and flush-all also clears the object contexts saved in the node records, so that
// both sides are emptied together. The files hold the records and the link by pointer or
// reference, so these must outlive them.
class NodesFile final : public ControlFile {
public:
    explicit NodesFile(std::span<NodeRecord* const> nodes)
        : ControlFile("nodes", 0444, Access::by_mode), nodes_(nodes.begin(), nodes.end()) {}

    std::expected<std::string, int> text() override {
        std::string text;
        for (const NodeRecord* n : nodes_) {
            text += "node=" + n->name + " opens=" + std::to_string(n->opens) +
                    " denied=" + std::to_string(n->denied_opens) + " waiting=" + std::to_string(n->waiting) +
                    " open=" + std::to_string(n->files.size()) + " commands=" + std::to_string(n->commands) +
                    " busy=" + std::to_string(n->busy_opens) + "\n";
        }
        return text;
    }

private:
    std::vector<NodeRecord*> nodes_;
};

class CensusFile final : public ControlFile {
public:
    explicit CensusFile(SwtpmLink& tpm) : ControlFile("census", 0444, Access::by_mode), tpm_(tpm) {}

    std::expected<std::string, int> text() override {
        std::string error;
        auto census = take_census(tpm_, error);
        if (!census) {
            // The client only gets an errno, so the reason goes to the daemon's stderr.
            std::fprintf(stderr, "tavek-swtpm-fuse: census: %s\n", error.c_str());
            return std::unexpected(EIO);
        }
        return census_text(*census);
    }

private:
    SwtpmLink& tpm_;
};

class ActionsFile final : public ControlFile {
public:
    explicit ActionsFile(const HarnessParts& parts)
        : ControlFile("actions", 0666, Access::with_the_nodes),
          tpm_(parts.tpm),
          nodes_(parts.nodes.begin(), parts.nodes.end()) {}

    std::expected<std::string, int> text() override { return last_action_; }
    // Runs the lines in order and stops at the first refusal; what earlier lines did stays done.
    // "flush-all" followed by an unknown word flushes, then fails with EINVAL.
    std::optional<Refusal> apply(std::string_view text) override {
        for (std::string_view line : split_lines(text)) {
            if (std::optional<Refusal> refused = run(line)) {
                return refused;
            }
        }
        return std::nullopt;
    }

private:
    std::optional<Refusal> run(std::string_view line) {
        auto words = split_words(line);
        if (words.empty()) {
            return std::nullopt;
        }
        if (words.size() == 1 && words[0] == "da-reset") {
            auto rc = reset_lockout(tpm_);
            // Noted before the result is judged, so a failed reset can be read back too: "-" for
            // no answer, otherwise the TPM's code.
            last_action_ = "da-reset rc=" + (rc ? hex32(*rc) : std::string("-")) + "\n";
            if (rc && *rc == 0) {
                return std::nullopt;
            }
            return Refusal{EIO, rc ? "da-reset: the TPM answered " + hex32(*rc) : "da-reset: no answer from swtpm"};
        }
        if (words.size() == 1 && words[0] == "flush-all") {
            std::string flush_error;
            auto flushed = flush_everything(tpm_, flush_error);
            // Without a count the flush broke off, and the saved contexts are kept. After a flush
            // that ran to its end, even with single failures, they are dropped and added to the
            // count.
            if (flushed) {
                *flushed += forget_space_objects();
            }
            last_action_ = "flush-all flushed=" + (flushed ? std::to_string(*flushed) : std::string("-")) +
                           (flush_error.empty() ? "" : " error=" + flush_error) + "\n";
            // Both tests are needed, since a partial flush returns a count and an error together:
            // three of four handles flushed and no saved contexts gives "flushed=3 error=..." and
            // EIO.
            if (flushed && flush_error.empty()) {
                return std::nullopt;
            }
            return Refusal{EIO, "flush-all: " + flush_error};
        }
        return Refusal{EINVAL, "expected 'da-reset' or 'flush-all'"};
    }

    // The objects of every space, saved outside the TPM, dropped; how many.
    unsigned forget_space_objects() {
        unsigned forgotten = 0;
        for (NodeRecord* node : nodes_) {
            for (auto& [fh, file] : node->files) {
                if (!file.space) {
                    continue;
                }
                for (std::vector<std::uint8_t>& context : file.space->objects) {
                    // Emptied in place rather than erased, so the other objects keep their index;
                    // a context that is already empty is not counted.
                    forgotten += context.empty() ? 0 : 1;
                    context.clear();
                }
            }
        }
        return forgotten;
    }

    SwtpmLink& tpm_;
    std::vector<NodeRecord*> nodes_;
    std::string last_action_;
};

}  // namespace

// The order of the calls fixes each file's index in the registry, and with it the inode number and
// the place in the directory listing.
void add_control_files(ControlRegistry& files, StageList& stages, const HarnessParts& parts) {
    for (const std::unique_ptr<StageModule>& stage : stages) {
        stage->add_files(files, parts);
    }
    files.add(std::make_unique<NodesFile>(parts.nodes));
    files.add(std::make_unique<CensusFile>(parts.tpm));
    files.add(std::make_unique<ActionsFile>(parts));
}

}  // namespace tavek::swtpm
