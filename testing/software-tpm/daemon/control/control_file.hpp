// SPDX-License-Identifier: Apache-2.0
// The control files beside the device nodes: each is a name, a mode, the
// text a read shows and what a write does. The registry holds them in the
// order the directory lists them, and keeps, for each, why the last write
// was refused.
#pragma once

#include "control_text.hpp"

#include <sys/types.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::swtpm {

// Why a write was refused, and the errno the writer gets.
struct Refusal {
    int error = EINVAL;
    std::string reason;
};

class ControlFile {
public:
    // Who may open the file: whoever its mode lets in, or, for a file that
    // reaches the TPM past the nodes or changes what they answer, only
    // whoever may also open both nodes for reading and writing.
    enum class Access { by_mode, with_the_nodes };

    ControlFile(std::string name, mode_t mode, Access access) : name_(std::move(name)), mode_(mode), access_(access) {}
    ControlFile(const ControlFile&) = delete;
    ControlFile& operator=(const ControlFile&) = delete;
    virtual ~ControlFile() = default;

    const std::string& name() const { return name_; }
    mode_t mode() const { return mode_; }
    bool follows_the_nodes() const { return access_ == Access::with_the_nodes; }

    // What a read shows, taken when the file is opened; an errno if it
    // cannot be made.
    virtual std::expected<std::string, int> text() = 0;
    // A write; nothing if it was taken. A file that takes no writes refuses
    // them with EACCES and no reason.
    virtual std::optional<Refusal> apply(std::string_view /*text*/) { return Refusal{EACCES, {}}; }
    // Truncated to nothing (O_TRUNC, "> file").
    virtual void truncated() {}

private:
    std::string name_;
    mode_t mode_;
    Access access_;
};

// A file whose writes are lines, each applied in turn to a table
// (`bool apply(std::string_view line, std::string& error)`, `std::string
// text()`); the first line refused ends the write.
template <class Table>
class TableFile final : public ControlFile {
public:
    TableFile(std::string name, Table& table)
        : ControlFile(std::move(name), 0666, Access::with_the_nodes), table_(table) {}

    std::expected<std::string, int> text() override { return table_.text(); }
    std::optional<Refusal> apply(std::string_view text) override {
        for (std::string_view line : split_lines(text)) {
            std::string error;
            if (!table_.apply(line, error)) {
                return Refusal{EINVAL, std::move(error)};
            }
        }
        return std::nullopt;
    }

private:
    Table& table_;
};

class ControlRegistry {
public:
    void add(std::unique_ptr<ControlFile> file) { files_.push_back({std::move(file), {}}); }
    size_t size() const { return files_.size(); }
    ControlFile& file(size_t i) { return *files_.at(i).file; }
    const ControlFile& file(size_t i) const { return *files_.at(i).file; }
    // The index of the file of that name, or nullopt.
    std::optional<size_t> find(std::string_view name) const;

    // What a read of file i shows: its text and, after a refused write, a
    // last line "refused: REASON", until a write is taken.
    std::expected<std::string, int> read(size_t i);
    // A write to file i: 0, or the errno the writer gets.
    int write(size_t i, std::string_view text);

private:
    struct Kept {
        std::unique_ptr<ControlFile> file;
        std::string refusal;
    };
    std::vector<Kept> files_;
};

}  // namespace tavek::swtpm
