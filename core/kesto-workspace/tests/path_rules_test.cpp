#include "kesto-workspace/path_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesto::workspace {
namespace {

TEST(SensitivePath, CredentialMaterialIsRecognisedByComponentAndName) {
    const std::vector<std::string> sensitive = {".env",
                                                ".env.local",
                                                ".envrc",
                                                "config/.ENV",
                                                "a/.Env.production/x",
                                                ".git/config",
                                                "repo/.GIT/HEAD",
                                                "home/.ssh/known_hosts",
                                                ".aws/config",
                                                "x/.gnupg/y",
                                                "Library/.keychain/z",
                                                "app/credentials/db.txt",
                                                "keys/server.pem",
                                                "A.KEY",
                                                "cert.P12",
                                                "store.pfx",
                                                "id_rsa",
                                                "deep/path/ID_ED25519",
                                                "secrets.json",
                                                "config/Credentials.JSON",
                                                ".pem"};
    for (const auto& path : sensitive) EXPECT_TRUE(is_sensitive_path(path)) << path;
    const std::vector<std::string> ordinary = {".env.example",
                                               ".ENV.EXAMPLE",
                                               ".env.template",
                                               ".Env.Template",
                                               "env",
                                               ".gitignore",
                                               ".github/workflows/ci.yml",
                                               "credentials.txt",
                                               "id_rsa.pub",
                                               "keypem",
                                               "secrets.json/readme.md",
                                               "",
                                               "a//b"};
    for (const auto& path : ordinary) EXPECT_FALSE(is_sensitive_path(path)) << path;
}

TEST(HiddenPath, AnyComponentStartingWithADotHides) {
    EXPECT_TRUE(is_hidden_path(".github/x"));
    EXPECT_TRUE(is_hidden_path("a/.cache/b"));
    EXPECT_FALSE(is_hidden_path("a/b.c"));
    EXPECT_FALSE(is_hidden_path(""));
}

TEST(RelativePathShape, OrdinaryNamesPassAndEverythingElseCarriesThePath) {
    EXPECT_TRUE(validate_relative_path("", true));
    for (const char* ok : {"a", "a/./b", "a//b", "a/", "src/main.rs"}) {
        EXPECT_TRUE(validate_relative_path(ok, false)) << ok;
    }
    const std::vector<std::string> refused = {
        "", "./a", ".", "a/../b", "/etc", "a%2Fb", std::string("a\0b", 3), "..", "src/%20a.txt"};
    for (const auto& path : refused) {
        auto result = validate_relative_path(path, false);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().text(), "invalid workspace path: " + path);
    }
}

TEST(ReferencePath, IsTrimmedUnslashedAndBounded) {
    struct Case {
        std::string raw;
        std::string expected;  // empty: the failure text
        std::string failure;
    };
    const std::string too_long(1025, 'a');
    const std::vector<Case> cases = {
        {"  ././src\\main.rs ", "src/main.rs", ""},
        {"\xE3\x80\x80lib.rs", "lib.rs", ""},  // ideographic space trims too
        {"./", "", "invalid workspace path: code reference must contain 1 through 1024 characters"},
        {too_long, "",
         "invalid workspace path: code reference must contain 1 through 1024 characters"},
        {std::string(1024, 'a'), std::string(1024, 'a'), ""},
        {"../x", "", "invalid workspace path: ../x"},
    };
    for (const auto& c : cases) {
        auto result = normalize_reference_path(c.raw);
        if (c.failure.empty()) {
            ASSERT_TRUE(result) << c.raw;
            EXPECT_EQ(*result, c.expected);
        } else {
            ASSERT_FALSE(result) << c.raw;
            EXPECT_EQ(result.error().text(), c.failure);
        }
    }
}

TEST(ExclusionGlobs, StarsCrossSeparatorsAndBackslashEscapes) {
    struct Case {
        std::string glob;
        std::string path;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"build", "build", true},
        {"build", "src/build", false},
        {"**/build/**", "src/build/a.o", true},
        {"**/build/**", "build/a.o", true},
        {"*.tmp", "a/b/c.tmp", true},
        {"*.log", "a/b/c.log", true},
        {"node_modules", "node_modules", true},
        {"node_modules", "x/node_modules", false},
        {"dir\\*", "dir*", true},
        {"dir\\*", "dirx", false},
        {"src/**/test", "src/test", true},
        {"src/**/test", "src/a/b/test", true},
        {"**", "any/thing", true},
        {"{a,b}.txt", "b.txt", true},
        {"{a,,b}.txt", ".txt", false},
        {"[a-c]x", "bx", true},
        {"[!a-c]x", "bx", false},
        {"[^a-c]x", "dx", true},
        {"[]]", "]", true},
        {"?", "/", true},
        {"caf\xC3\xA9?", "caf\xC3\xA9\xC3\xA9", true},
    };
    for (const auto& c : cases) {
        auto set = compile_excludes({c.glob});
        ASSERT_TRUE(set) << c.glob << ": " << set.error().text();
        EXPECT_EQ(set->matches(c.path), c.matches) << c.glob << " on " << c.path;
    }
    auto empty = compile_excludes({});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->matches("anything"));
}

TEST(SearchGlobs, AreRewrittenToAnyDepthAndStarsStayInAComponent) {
    struct Case {
        std::string glob;
        std::string path;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"*.md", "README.md", true},
        {"*.md", "docs/guide/intro.md", true},
        {"docs/*.md", "docs/intro.md", true},
        {"docs/*.md", "docs/guide/intro.md", false},
        {"/README.md", "README.md", true},
        {"/README.md", "a/b/README.md", true},
        {"src/*.rs", "src/a.rs", true},
        {"src/*.rs", "src/x/a.rs", false},
        {"generated/*", "generated/x.rs", true},
        {"generated/*", "generated/sub/x.rs", false},
        {"a\\b", "a\\b", true},
        {"?.rs", "x/a.rs", true},
    };
    for (const auto& c : cases) {
        auto set = compile_search_globs({c.glob});
        ASSERT_TRUE(set) << c.glob << ": " << set.error().text();
        EXPECT_EQ(set->matches(c.path), c.matches) << c.glob << " on " << c.path;
    }
}

TEST(GlobFailures, CarryTheParserTextInEachDialectsError) {
    struct Case {
        std::string glob;
        bool search;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a[", false,
         "invalid workspace path: error parsing glob 'a[': unclosed character class; missing ']'"},
        {"[a", true,
         "invalid search expression: error parsing glob '**/[a': unclosed character class; "
         "missing ']'"},
        {"a**", false,
         "invalid workspace path: error parsing glob 'a**': invalid use of **; must be one path "
         "component"},
        {"[z-a]", false,
         "invalid workspace path: error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
        {"a}", false,
         "invalid workspace path: error parsing glob 'a}': unopened alternate group; missing '{' "
         "(maybe escape '}' with '[}]'?)"},
        {"{a", false,
         "invalid workspace path: error parsing glob '{a': unclosed alternate group; missing '}' "
         "(maybe escape '{' with '[{]'?)"},
        {"{a,{b}}", false,
         "invalid workspace path: error parsing glob '{a,{b}}': nested alternate groups are not "
         "allowed"},
        {"a\\", false, "invalid workspace path: error parsing glob 'a\\': dangling '\\'"},
    };
    for (const auto& c : cases) {
        auto set =
            c.search ? compile_search_globs({"ok", c.glob}) : compile_excludes({"ok", c.glob});
        ASSERT_FALSE(set) << c.glob;
        EXPECT_EQ(set.error().text(), c.text);
    }
    // A trailing backslash is an ordinary character for search globs.
    EXPECT_TRUE(compile_search_globs({"a\\"}));
}

TEST(RelativePathText, ReplacesInvalidBytesAndBackslashes) {
    EXPECT_EQ(relative_path_text("a\\b/c"), "a/b/c");
    EXPECT_EQ(relative_path_text("x\xFFy"), "x\xEF\xBF\xBDy");
    EXPECT_EQ(relative_path_text("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace kesto::workspace
