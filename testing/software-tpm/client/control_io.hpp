// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the client's files share: reading and writing the harness's control
// files and provisioned material, and taking apart their "key=value" lines.
// Every function throws std::runtime_error with a readable text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::swtpm {

[[noreturn]] void fail(const std::string& what);
std::string env(const char* name);
// The path of a control file; fails outside the harness.
std::string ctl_path(const std::string& file);
std::string read_text(const std::string& path);
std::vector<std::uint8_t> read_bytes(const std::string& path);
// The path a provisioning variable names; fails when it is unset.
std::string material(const char* variable);
// One command per write, as the control files expect.
void write_control(const std::string& file, const std::string& text);

std::map<std::string, std::string> fields(std::string_view line);
std::uint64_t number(const std::string& text, const std::string& what);
std::uint32_t number32(const std::string& text, const std::string& what);
std::optional<std::uint32_t> optional32(const std::map<std::string, std::string>& f, const std::string& key);
std::string get(const std::map<std::string, std::string>& f, const std::string& key);
std::vector<std::string> split(const std::string& text, char sep);
std::string hex(std::uint32_t v);

}  // namespace tavek::swtpm
