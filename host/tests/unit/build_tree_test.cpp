// SPDX-License-Identifier: Apache-2.0
// When the build tree's tavek-tpm may load the plug-in of its tree: only as
// that exact file, and only from a directory no one else can plant in.
#include "plugin/build_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace tavek::host {
namespace {

namespace fs = std::filesystem;

// The number need not belong to an account, since root can chown to any ID. It only has to differ
// from the user running the test, which is root where this is used.
constexpr uid_t other_user = 12345;

class BuildTree : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the chosen name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char name[] = "/tmp/tavek-build-tree-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        fs::create_directories(root_ / "host");
        fs::create_directories(root_ / "src");
        std::ofstream(root_ / "host/tavek-tpm") << "x";
        std::ofstream(plugin()) << "x";
        // Set outright because the umask shapes the mode of what was just created: with umask 002
        // src would be 0775, which is refused as writable by the group.
        fs::permissions(root_ / "src", fs::perms(0755));
        fs::permissions(plugin(), fs::perms(0644));
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string exe() const { return (root_ / "host/tavek-tpm").string(); }
    std::string plugin() const { return (root_ / "src/libtavek_tpm_plugin_diag.so").string(); }

    fs::path root_;
};

// The untouched tree is accepted, so in the refusals below it is the setup of the row that makes
// the difference.
TEST_F(BuildTree, TheBuiltExecutableFindsItsPlugin) {
    EXPECT_EQ(trusted_build_tree_plugin(exe(), exe(), plugin()), plugin());
}

struct Refusal {
    const char* name;
    bool needs_root;                                         // chown to another user
    // Gets the root as an argument because the rows are built before SetUp() has made any tree.
    std::function<std::string(const fs::path& root)> setup;  // returns the running executable
};

// BuildTree already derives from testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class BuildTreeRefuses : public BuildTree, public testing::WithParamInterface<Refusal> {};

TEST_P(BuildTreeRefuses, AndLooksNowhereInTheTree) {
    if (GetParam().needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    // Must run before the check, since it changes the tree on disk. exe() and plugin() stay the
    // same strings whatever the row did.
    const std::string running = GetParam().setup(root_);
    EXPECT_EQ(trusted_build_tree_plugin(running, exe(), plugin()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildTreeRefuses,
    testing::Values(
        // What the attack looked like: another path that resolves to the
        // same directory (here through a link planted beside the tree).
        Refusal{"another_path_to_the_same_file", false,
                [](const fs::path& root) {
                    // The running path resolves to the built executable but is spelled
                    // differently, so a comparison that followed links would wrongly accept it.
                    fs::create_directory_symlink(root / "host", root / "planted");
                    return (root / "planted/tavek-tpm").string();
                }},
        Refusal{"an_installed_copy", false, [](const fs::path&) { return std::string("/usr/bin/tavek-tpm"); }},
        Refusal{"unknown_executable", false, [](const fs::path&) { return std::string(); }},
        Refusal{"directory_writable_by_others", false,
                [](const fs::path& root) {
                    // 0757 adds to the accepted 0755 only the write bit for others; the next row's
                    // 0775 adds only the group's.
                    fs::permissions(root / "src", fs::perms(0757));
                    return (root / "host/tavek-tpm").string();
                }},
        Refusal{"directory_writable_by_the_group", false,
                [](const fs::path& root) {
                    fs::permissions(root / "src", fs::perms(0775));
                    return (root / "host/tavek-tpm").string();
                }},
        Refusal{"plugin_writable_by_others", false,
                [](const fs::path& root) {
                    fs::permissions(root / "src/libtavek_tpm_plugin_diag.so", fs::perms(0666));
                    return (root / "host/tavek-tpm").string();
                }},
        Refusal{"directory_of_another_user", true,
                [](const fs::path& root) {
                    EXPECT_EQ(::chown((root / "src").c_str(), other_user, other_user), 0);
                    return (root / "host/tavek-tpm").string();
                }},
        Refusal{"plugin_of_another_user", true,
                [](const fs::path& root) {
                    EXPECT_EQ(::chown((root / "src/libtavek_tpm_plugin_diag.so").c_str(), other_user, other_user), 0);
                    return (root / "host/tavek-tpm").string();
                }},
        Refusal{"plugin_is_a_link", false,
                [](const fs::path& root) {
                    const fs::path plugin = root / "src/libtavek_tpm_plugin_diag.so";
                    // The real file keeps its directory, owner and mode, so only its being reached
                    // through a link is left to refuse.
                    fs::rename(plugin, root / "src/real.so");
                    fs::create_symlink(root / "src/real.so", plugin);
                    return (root / "host/tavek-tpm").string();
                }}),
    [](const testing::TestParamInfo<Refusal>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavek::host
