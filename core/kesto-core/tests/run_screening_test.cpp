#include <gtest/gtest.h>

#include "kesto-core/run/screening.h"

namespace kesto::core::tools {
namespace {

TEST(Screening, RelativeWorkspacePaths) {
    for (const char* path : {"src/main.rs", "a/b/c", "a..b/c", "file"}) {
        EXPECT_TRUE(is_relative_workspace_path(path)) << path;
    }
    using namespace std::string_view_literals;
    for (std::string_view path :
         std::vector<std::string_view>{"/etc/passwd", "a//b", "a/", "./a", "a/./b", "a/../b", "",
                                       ".", "..", "a/..", std::string_view("a\0b", 3)}) {
        EXPECT_FALSE(is_relative_workspace_path(path)) << path;
    }
}

TEST(Screening, GitSubcommands) {
    using Kind = git::SubcommandClass::Kind;
    struct Case {
        std::string argument;
        git::SubcommandClass expected;
    };
    const std::vector<Case> cases = {
        {"status", {Kind::Allowed, "status"}},
        {"ls-files", {Kind::Allowed, "ls-files"}},
        {"--help", {Kind::Option, std::nullopt}},
        {"-c", {Kind::Option, std::nullopt}},
        {"", {Kind::Rejected, std::nullopt}},
        {"Status", {Kind::Rejected, std::nullopt}},
        {std::string(33, 'a'), {Kind::Rejected, std::nullopt}},
        {std::string(32, 'a'), {Kind::Rejected, std::string(32, 'a')}},
        {"cat-file", {Kind::Rejected, "cat-file"}},
        {"hash-object", {Kind::Rejected, "hash-object"}},
        {"push", {Kind::Rejected, "push"}},
        {"1st", {Kind::Rejected, std::nullopt}},
        {"rm;ls", {Kind::Rejected, std::nullopt}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(git::subcommand_allowed(c.argument), c.expected) << c.argument;
    }
}

}  // namespace
}  // namespace kesto::core::tools
