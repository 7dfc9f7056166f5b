// SPDX-License-Identifier: Apache-2.0
// Outputs: nothing takes a name before the commit, a name that was free
// when the commit looked is never taken from whatever got it since, every
// step goes through the directory opened first, and a pair is put in place
// whole or not at all; both with O_TMPFILE and with the named new file of
// file systems that lack it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "outputs/files.hpp"

namespace tavek::host {
namespace {

namespace fs = std::filesystem;

void put(const std::string& file, const std::string& text) { std::ofstream(file) << text; }
std::string contents(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// Where the commit hook plants its file, and whose commit it waits for.
std::string plant_when = "";
void plant(const std::string& path) {
    if (!plant_when.empty() && path.ends_with(plant_when)) {
        put(path, "planted");
    }
}

// GetParam(): the new file is named from the start, as where the file
// system has no O_TMPFILE.
class OutputFiles : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavek-output-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        use_named_new_files(GetParam());
        set_commit_hook(plant);
        plant_when.clear();
    }
    void TearDown() override {
        use_named_new_files(false);
        set_commit_hook(nullptr);
        fs::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::size_t entries() const { return tavek::host::entries(dir_); }
    // What commit() threw, or "" when it succeeded.
    static std::string commit_error(PendingOutput& out, const std::string& bytes) {
        try {
            out.commit(bytes);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    fs::path dir_;
};

INSTANTIATE_TEST_SUITE_P(NewFile, OutputFiles, ::testing::Values(false, true),
                         [](const auto& test_case) { return test_case.param ? "Named" : "Unnamed"; });

// A renameat2 on a file system that knows no flags.
int refuses_flags(int, const char*, int, const char*, unsigned int) {
    errno = EINVAL;
    return -1;
}

TEST_P(OutputFiles, RenamingNeverReplacesAnExistingName) {
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (const Rename2 rename2 : {Rename2{nullptr}, Rename2{refuses_flags}}) {
        const std::string label = rename2 == nullptr ? "renameat2" : "link and unlink";
        put(path("new"), "new");
        ASSERT_EQ(rename_without_replacing(dir, "new", "target", rename2), 0) << label;
        EXPECT_EQ(contents(path("target")), "new") << label;
        EXPECT_FALSE(fs::exists(path("new"))) << label;

        put(path("newer"), "newer");
        EXPECT_EQ(rename_without_replacing(dir, "newer", "target", rename2), EEXIST) << label;
        EXPECT_EQ(contents(path("target")), "new") << label;
        EXPECT_EQ(contents(path("newer")), "newer") << label;
        fs::remove(path("target"));
        fs::remove(path("newer"));
    }
    ::close(dir);
}

TEST_P(OutputFiles, NothingIsNamedBeforeTheCommitThatAFilesystemWithTmpfileAllows) {
    {
        PendingOutput out(path("blob"), Output::key_blob);
        EXPECT_EQ(entries(), GetParam() ? 1u : 0u);
        EXPECT_FALSE(fs::exists(path("blob")));
    }
    EXPECT_EQ(entries(), 0u);
    PendingOutput out(path("blob"), Output::key_blob);
    out.commit(std::string("bytes"));
    EXPECT_EQ(contents(path("blob")), "bytes");
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(fs::status(path("blob")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Every kind of output, with and without --force: a file that takes the
// free name after the commit's last look is kept, and nothing else stays.
TEST_P(OutputFiles, AFilePlantedAfterTheLastLookIsKept) {
    for (const Output kind : {Output::public_data, Output::secret, Output::key_blob, Output::public_area}) {
        for (const bool force : {false, true}) {
            const std::string label = "kind " + std::to_string(static_cast<int>(kind)) + (force ? " --force" : "");
            std::string error;
            {
                PendingOutput out(path("target"), kind, force);
                plant_when = "target";
                error = commit_error(out, "new bytes");
                plant_when.clear();
            }
            EXPECT_NE(error.find("cannot write '" + path("target") + "': "), std::string::npos) << label << error;
            EXPECT_EQ(contents(path("target")), "planted") << label;
            EXPECT_EQ(entries(), 1u) << label;
            fs::remove(path("target"));
        }
    }
}

TEST_P(OutputFiles, AnExistingFileIsReplacedWhereTheKindAllowsIt) {
    struct Row {
        Output kind;
        bool force;
        const char* refused;  // nullptr: replaced
    };
    const Row rows[] = {
        {Output::public_data, false, nullptr},
        {Output::secret, false, nullptr},
        {Output::key_blob, false, "it exists and may be the only copy of a key; --force replaces it"},
        {Output::key_blob, true, nullptr},
        {Output::public_area, false,
         "it exists and may be the public area of a key kept beside it; --force replaces it"},
        {Output::public_area, true, nullptr},
    };
    for (const auto& row : rows) {
        const std::string label = "kind " + std::to_string(static_cast<int>(row.kind)) + (row.force ? " --force" : "");
        put(path("target"), "old");
        std::string error;
        try {
            PendingOutput out(path("target"), row.kind, row.force);
            error = commit_error(out, "new");
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (row.refused != nullptr) {
            EXPECT_NE(error.find(row.refused), std::string::npos) << label << ": " << error;
            EXPECT_EQ(contents(path("target")), "old") << label;
        } else {
            EXPECT_EQ(error, "") << label;
            EXPECT_EQ(contents(path("target")), "new") << label;
        }
        EXPECT_EQ(entries(), 1u) << label;
    }
}

// A name of 240 bytes is valid; no name of the output's own may exceed
// the directory's 255.
TEST_P(OutputFiles, ALongTargetNameIsWritten) {
    const std::string name(240, 'n');
    for (const bool existing : {false, true}) {
        if (existing) {
            put(path(name), "old");
        }
        PendingOutput out(path(name), Output::key_blob, true);
        EXPECT_EQ(commit_error(out, "bytes"), "") << (existing ? "replacing" : "new");
        EXPECT_EQ(contents(path(name)), "bytes");
        EXPECT_EQ(entries(), 1u);
    }
}

// The directory is swapped for a link to another while the command works:
// the output lands in the directory opened first, or is removed from it,
// and nothing reaches the other.
TEST_P(OutputFiles, ADirectorySwappedForALinkRedirectsNothing) {
    for (const bool commit : {true, false}) {
        fs::create_directory(dir_ / "work");
        fs::create_directory(dir_ / "elsewhere");
        {
            PendingOutput out(path("work/blob"), Output::key_blob);
            fs::rename(dir_ / "work", dir_ / "moved");
            fs::create_directory_symlink("elsewhere", dir_ / "work");
            if (commit) {
                out.commit(std::string("bytes"));
            }
        }
        EXPECT_EQ(tavek::host::entries(dir_ / "elsewhere"), 0u) << commit;
        EXPECT_EQ(tavek::host::entries(dir_ / "moved"), commit ? 1u : 0u) << commit;
        if (commit) {
            EXPECT_EQ(contents(path("moved/blob")), "bytes");
        }
        fs::remove_all(dir_ / "work");
        fs::remove_all(dir_ / "elsewhere");
        fs::remove_all(dir_ / "moved");
    }
}

// When the second of a pair cannot take its name, the first, made by this
// command, is removed again.
TEST_P(OutputFiles, APairIsWrittenWholeOrNotAtAll) {
    const std::vector<std::uint8_t> pub = {1}, priv = {2};
    {
        PendingOutput first(path("pub.bin"), Output::public_area, false);
        PendingOutput second(first, path("priv.bin"), "priv.bin", Output::key_blob, false);
        plant_when = "priv.bin";
        try {
            commit_pair(first, pub, second, priv);
            ADD_FAILURE() << "the pair was committed over a planted file";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("it exists and may be the only copy of a key; --force replaces it; '" +
                                                 path("pub.bin") + "' was removed again"),
                      std::string::npos)
                << e.what();
        }
        plant_when.clear();
    }
    EXPECT_FALSE(fs::exists(path("pub.bin")));
    EXPECT_EQ(contents(path("priv.bin")), "planted");
    EXPECT_EQ(entries(), 1u);
    fs::remove(path("priv.bin"));
    PendingOutput first(path("pub.bin"), Output::public_area, false);
    PendingOutput second(first, path("priv.bin"), "priv.bin", Output::key_blob, false);
    commit_pair(first, pub, second, priv);
    EXPECT_EQ(contents(path("pub.bin")), "\x01");
    EXPECT_EQ(contents(path("priv.bin")), "\x02");
    EXPECT_EQ(entries(), 2u);
}

}  // namespace
}  // namespace tavek::host
