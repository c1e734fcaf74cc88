// The strict readers of skill manifests and title answers.

#include <gtest/gtest.h>

#include <string>

#include "kesto-core/models/skill_manifest.h"

namespace kesto::core {
namespace {

TEST(SkillManifestReader, Documents) {
    struct Case {
        std::string text;
        const char* error;  // nullptr: read
    };
    const std::string head =
        R"({"id":"review","version":"1","description":"d","entrypoint":"SKILL.md",)";
    const Case cases[] = {
        {head + R"("resources":[]})" + "\n", nullptr},
        {head + R"("resources":[{"id":"a","path":"references/a.md"}]})", nullptr},
        {R"(["review","1","d","SKILL.md",[["a","references/a.md"]]])", nullptr},
        {head + R"("resources":[],"tags":["x"]})", "unknown field `tags`"},
        {head.substr(0, head.size() - 1) + "}", "missing field `resources`"},
        {head + R"("resources":[{"id":"a"}]})", "missing field `path`"},
        {head + R"("resources":[{"id":"a","path":"p","size":1}]})", "unknown field `size`"},
        {head + R"("resources":[],"id":"again"})", "duplicate field `id`"},
        {head + R"("resources":{}})", "invalid type"},
        {head + R"("resources":[]} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto manifest = SkillManifest::parse(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(manifest.has_value()) << c.text << " -> " << manifest.error().display();
            EXPECT_EQ(manifest->id, "review");
            EXPECT_EQ(manifest->entrypoint, "SKILL.md");
            continue;
        }
        ASSERT_FALSE(manifest.has_value()) << c.text;
        EXPECT_NE(manifest.error().message.find(c.error), std::string::npos)
            << c.text << " -> " << manifest.error().message;
        EXPECT_TRUE(manifest.error().has_position()) << c.text;
    }
    auto with_reference = SkillManifest::parse(cases[1].text);
    ASSERT_TRUE(with_reference.has_value());
    EXPECT_EQ(with_reference->resources,
              (std::vector<ReferenceManifest>{{"a", "references/a.md"}}));
}

TEST(TitleResponseReader, Answers) {
    struct Case {
        std::string text;
        const char* title;  // nullptr: refused
    };
    const Case cases[] = {
        {"{\"title\":\"Fix the parser\"}\n", "Fix the parser"},
        {" \t\r\n{\"title\":\"x\"} \r\n\t", "x"},
        {R"(["From an array"])", "From an array"},
        {R"({"title":"x"}.)", nullptr},
        {R"({"title":"x","confidence":0.9})", nullptr},
        {R"({"title":5})", nullptr},
        {R"({})", nullptr},
        {R"({"title":"x"}{"title":"y"})", nullptr},
        {"", nullptr},
        {std::string(200, '[') + std::string(200, ']'), nullptr},
    };
    for (const auto& c : cases) {
        auto answer = TitleResponse::parse(c.text);
        if (c.title == nullptr) {
            EXPECT_FALSE(answer.has_value()) << c.text;
        } else {
            ASSERT_TRUE(answer.has_value()) << c.text << " -> " << answer.error().display();
            EXPECT_EQ(answer->title, c.title);
        }
    }
}

}  // namespace
}  // namespace kesto::core
