// SPDX-License-Identifier: Apache-2.0
#include "control_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tavek_swtpm_client.hpp"

namespace tavek::swtpm {

// Holds the file access and text parsing that the rest of the client builds on. Paths come from
// ctl_path, which refuses to work outside the harness, or from material, which needs its variable
// set. Reply lines pass through fields into a map, and get, optional32 and number then pick out
// and convert the values. A "-" stands for no value in number, optional32 and split, whereas get
// returns it unchanged. Errors are thrown by fail with a common prefix.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("software-tpm client: " + what); }

// Callers cannot tell an unset variable from an empty one.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string ctl_path(const std::string& file) {
    if (!harness_available()) {
        fail(file + ": not inside the software-TPM harness (TAVEK_SWTPM_CTL unset)");
    }
    return env("TAVEK_SWTPM_CTL") + "/" + file;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path + ": " + std::strerror(errno));
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        fail("cannot read " + path);
    }
    return text;
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::string text = read_text(path);
    // Converts char to unsigned modulo 256, so a byte 0xff held as -1 becomes 255 again.
    return {text.begin(), text.end()};
}

std::string material(const char* variable) {
    std::string path = env(variable);
    if (path.empty()) {
        fail(std::string(variable) + " is not set (material not provisioned?)");
    }
    return path;
}

// One command per write, as the control files expect.
void write_control(const std::string& file, const std::string& text) {
    std::string path = ctl_path(file);
    // Without O_CREAT a missing control file is an error instead of becoming a new ordinary file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open " + path + ": " + std::strerror(errno));
    }
    ssize_t n = ::write(fd, text.data(), text.size());
    // Saved at once, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    // A short write counts as refusal and is not retried, because the rest would arrive as a
    // separate command: "clear\n" must return 6.
    if (n != static_cast<ssize_t>(text.size())) {
        fail("'" + text.substr(0, text.find('\n')) + "' refused by " + path + ": " + std::strerror(err));
    }
}

std::map<std::string, std::string> fields(std::string_view line) {
    std::map<std::string, std::string> out;
    std::istringstream words{std::string(line)};
    std::string word;
    while (words >> word) {
        // Splits at the first '=', so "a=b=c" maps a to "b=c"; words without one are skipped, and
        // a repeated key keeps its last value.
        auto eq = word.find('=');
        if (eq != std::string::npos) {
            out[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return out;
}

std::uint64_t number(const std::string& text, const std::string& what) {
    if (text.empty() || text == "-") {
        fail("wire log: no value for " + what);
    }
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so a stale value would look like a
    // failure.
    errno = 0;
    // Base 0 follows the prefix: "0x10" is 16, "10" is ten and "010" is 8.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        fail("wire log: bad number '" + text + "' for " + what);
    }
    return v;
}

std::uint32_t number32(const std::string& text, const std::string& what) {
    return static_cast<std::uint32_t>(number(text, what));
}

// Only a missing key or "-" gives nullopt; malformed text still throws.
std::optional<std::uint32_t> optional32(const std::map<std::string, std::string>& f, const std::string& key) {
    auto it = f.find(key);
    if (it == f.end() || it->second == "-") {
        return std::nullopt;
    }
    return number32(it->second, key);
}

std::string get(const std::map<std::string, std::string>& f, const std::string& key) {
    auto it = f.find(key);
    return it == f.end() ? std::string() : it->second;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    if (text.empty() || text == "-") {
        return parts;
    }
    std::string part;
    std::istringstream in(text);
    // With ',' the text "a,,b" yields three parts, the middle one empty, while "a," yields just
    // "a".
    while (std::getline(in, part, sep)) {
        parts.push_back(part);
    }
    return parts;
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace tavek::swtpm
