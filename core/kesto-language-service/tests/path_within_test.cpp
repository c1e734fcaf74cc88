#include "kesto-language-service/path_within.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kesto::lsp {
namespace {

TEST(PathWithin, WholeComponentsAfterLexicalNormalisation) {
    const struct {
        const char* path;
        const char* folder;
        std::optional<std::string> below;  // none: outside
    } cases[] = {
        {"/ws", "/ws", ""},
        {"/ws/src/main.rs", "/ws", "src/main.rs"},
        {"/ws/", "/ws", ""},
        {"/ws/src", "/ws/", "src"},
        {"/ws//src/./main.rs", "/ws", "src/main.rs"},
        {"/wsx/main.rs", "/ws", std::nullopt},
        {"/w", "/ws", std::nullopt},
        {"/", "/ws", std::nullopt},
        {"/ws/src/../lib", "/ws", "lib"},
        {"/ws/src/..", "/ws", ""},
        {"/ws/..", "/ws", std::nullopt},
        {"/ws/src/../../etc/passwd", "/ws", std::nullopt},
        {"/ws/../wsx/a", "/ws", std::nullopt},
        {"/ws/src", "/ws/lib/../src", ""},
        {"/ws/src", "/ws/src/..", "src"},
        {"/anything", "/", "anything"},
        {"ws/src", "/ws", std::nullopt},
        {"/ws/src", "ws", std::nullopt},
        {"ws/src", "ws", "src"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        const auto below = path_below(c.path, c.folder);
        ASSERT_EQ(below.has_value(), c.below.has_value());
        EXPECT_EQ(path_within(c.path, c.folder), c.below.has_value());
        if (!c.below) continue;
        EXPECT_EQ(below->string(), *c.below);
        EXPECT_EQ(same_path(c.path, c.folder), c.below->empty());
    }
}

TEST(PathWithin, PlainRelativePaths) {
    const struct {
        std::string path;
        bool plain;
    } cases[] = {
        {"src/main.rs", true},
        {"a//b", true},
        {".hidden", true},
        {"", false},
        {"/etc/passwd", false},
        {"a/../b", false},
        {"./a", false},
        {"a/.", false},
        {"a/", false},
        {"..", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(plain_relative_path(c.path), c.plain);
    }
}

}  // namespace
}  // namespace kesto::lsp
