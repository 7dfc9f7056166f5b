#include "files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "failure.hpp"

namespace tavek::host {
namespace {

struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

std::string shown(const std::string& path) {
    return path == "-" ? std::string("standard input/output") : "'" + path + "'";
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::string& path) {
    FilePtr owned;
    std::FILE* f = stdin;
    if (path != "-") {
        owned.reset(std::fopen(path.c_str(), "rb"));
        if (!owned) fail("cannot read " + shown(path) + ": " + std::strerror(errno));
        f = owned.get();
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (n < sizeof chunk) break;
    }
    if (std::ferror(f)) fail("cannot read " + shown(path) + ": " + std::strerror(errno));
    return bytes;
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    FilePtr owned;
    std::FILE* f = stdout;
    if (path != "-") {
        owned.reset(std::fopen(path.c_str(), "wb"));
        if (!owned) fail("cannot write " + shown(path) + ": " + std::strerror(errno));
        f = owned.get();
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const bool flushed = std::fflush(f) == 0;
    if (!written || !flushed) fail("cannot write " + shown(path) + ": " + std::strerror(errno));
    if (owned && std::fclose(owned.release()) != 0) {
        fail("cannot write " + shown(path) + ": " + std::strerror(errno));
    }
}

void write_file(const std::string& path, const std::string& text) {
    write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tavek::host
