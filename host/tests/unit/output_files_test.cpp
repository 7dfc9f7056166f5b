// SPDX-License-Identifier: Apache-2.0
// Outputs: the new file exists from the moment the output is opened and is
// gone again if it is never committed, and a key blob never takes the place
// of a file that exists, also where the file system refuses
// RENAME_NOREPLACE and link() stands in for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "files.hpp"

namespace tavek::host {
namespace {

namespace fs = std::filesystem;

class OutputFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavek-output-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    static void put(const std::string& file, const std::string& text) { std::ofstream(file) << text; }
    static std::string contents(const std::string& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

    fs::path dir_;
};

// A renameat2 on a file system that knows no flags.
int refuses_flags(int, const char*, int, const char*, unsigned int) {
    errno = EINVAL;
    return -1;
}

TEST_F(OutputFiles, NeverReplacesAnExistingName) {
    for (const Rename2 rename2 : {Rename2{nullptr}, Rename2{refuses_flags}}) {
        const std::string label = rename2 == nullptr ? "renameat2" : "link and unlink";
        put(path("new"), "new");
        ASSERT_EQ(rename_without_replacing(path("new").c_str(), path("target").c_str(), rename2), 0) << label;
        EXPECT_EQ(contents(path("target")), "new") << label;
        EXPECT_FALSE(fs::exists(path("new"))) << label;

        put(path("newer"), "newer");
        EXPECT_EQ(rename_without_replacing(path("newer").c_str(), path("target").c_str(), rename2), EEXIST) << label;
        EXPECT_EQ(contents(path("target")), "new") << label;
        EXPECT_EQ(contents(path("newer")), "newer") << label;
        fs::remove(path("target"));
        fs::remove(path("newer"));
    }
}

TEST_F(OutputFiles, TheNewFileExistsFromTheOpeningAndGoesIfNeverCommitted) {
    {
        PendingOutput out(path("blob"), Output::key_blob);
        EXPECT_EQ(entries(), 1u);
        EXPECT_FALSE(fs::exists(path("blob")));
    }
    EXPECT_EQ(entries(), 0u);
    PendingOutput out(path("blob"), Output::key_blob);
    out.commit(std::string("bytes"));
    EXPECT_EQ(contents(path("blob")), "bytes");
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(fs::status(path("blob")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(OutputFiles, AKeyBlobThatAppearsMeanwhileIsKept) {
    PendingOutput out(path("blob"), Output::key_blob);
    put(path("blob"), "planted");
    try {
        out.commit(std::string("bytes"));
        ADD_FAILURE() << "the planted blob was replaced";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("it exists and may be the only copy of a key"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(contents(path("blob")), "planted");
}

}  // namespace
}  // namespace tavek::host
