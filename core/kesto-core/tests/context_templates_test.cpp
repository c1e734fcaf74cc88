#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kesto-core/context/prompt_assets.h"
#include "kesto-core/context/skills.h"
#include "kesto-core/context/template_engine.h"

namespace kesto::core {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kData = fs::path(KESTO_CORE_TEST_DATA) / "templates";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The engine fixture folder as an environment; the texts live as long as the test.
struct FolderEnvironment {
    std::vector<std::pair<std::string, std::string>> files;
    templates::TemplateEnvironment environment;

    explicit FolderEnvironment(const fs::path& root) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) {
                files.emplace_back(fs::relative(entry.path(), root).generic_string(),
                                   read_file(entry.path()));
            }
        }
        for (const auto& [path, contents] : files) {
            EXPECT_TRUE(environment.add(path, contents)) << path;
        }
    }
};

TEST(Templates, RendersLikeTheReferenceEngine) {
    FolderEnvironment engine(kData / "engine");
    const json cases = json::parse(read_file(kData / "cases.json"));
    for (const json& c : cases) {
        const std::string name = c["template"];
        SCOPED_TRACE(c["golden"].get<std::string>());
        const auto& environment =
            c["root"] == "engine" ? engine.environment : prompt_assets::environment();
        json context = c["context"];
        if (context.value("catalog", json()) == "@builtin") {
            context["catalog"] = skills::skill_catalog_entries();
        }
        auto text = environment.render(name, context);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(*text, read_file(kData / "golden" / c["golden"].get<std::string>()));
    }
}

TEST(Templates, BrokenUsesFailToRender) {
    templates::TemplateEnvironment environment;
    ASSERT_TRUE(environment.add("a", "{{ missing }}"));
    ASSERT_TRUE(environment.add("b", "{% if x > 1 %}y{% endif %}"));
    ASSERT_TRUE(environment.add("c", "{% if x %}{{ missing }}{% endif %}"));
    ASSERT_TRUE(environment.add("d", "{% for i in items %}{{ i.missing }}{% endfor %}"));
    ASSERT_TRUE(environment.add("e", "{% include \"nowhere.md\" %}"));
    ASSERT_TRUE(environment.add("f", "{% if x == missing %}{% endif %}"));
    const struct {
        const char* name;
        json context;
        bool renders;
    } cases[] = {
        {"a", json::object(), false},
        {"b", {{"x", "text"}}, false},  // a string is not greater or smaller than an integer
        {"b", {{"x", 2}}, true},
        {"c", {{"x", false}}, true},  // the missing value sits in a branch not taken
        {"c", {{"x", true}}, false},
        {"d", {{"items", json::array()}}, true},
        {"d", {{"items", json::array({json::object()})}}, false},
        {"d", {{"items", "not a list"}}, false},
        {"e", json::object(), false},
        {"f", {{"x", 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.context.dump());
        EXPECT_EQ(environment.render(c.name, c.context).has_value(), c.renders);
    }
}

TEST(Templates, SyntaxErrorsAreFoundWhenAdded) {
    const char* sources[] = {
        "{{ a",
        "{% if a %}no end",
        "{% for a %}{% endfor %}",
        "{% for a in %}{% endfor %}",
        "{% endif %}",
        "{% macro m() %}",
        "{{ a | upper }}",
        "{% include name %}",
        "{% if a %}{% else %}{% else %}{% endif %}",
    };
    for (const char* source : sources) {
        templates::TemplateEnvironment environment;
        EXPECT_FALSE(environment.add("t", source)) << source;
    }
}

TEST(PromptAssets, OnlyTemplatesAreRegistered) {
    const auto& environment = prompt_assets::environment();
    EXPECT_FALSE(environment.contains("README.md"));
    EXPECT_TRUE(environment.contains("system-prompts/runtime/repair.md"));
    for (const auto& file : embedded::prompt_assets) {
        EXPECT_EQ(file.contents.find('\r'), std::string_view::npos) << file.path;
        const bool is_template =
            file.path.ends_with(".md") &&
            (file.path.starts_with("system-prompts/") || file.path.starts_with("skills/"));
        EXPECT_EQ(environment.contains(file.path), is_template) << file.path;
    }
}

TEST(PromptAssets, BrokenAssetTreesStopWithTheirMessage) {
    using embedded::EmbeddedFile;
    const struct {
        std::vector<EmbeddedFile> files;
        std::string message;
    } cases[] = {
        {{{"system-prompts/x/\xff.md", "a"}}, "UTF-8 asset path"},
        {{{"system-prompts/x/a.md", "\xc3("}}, "UTF-8 prompt asset"},
        {{{"skills/s/SKILL.md", "{% if %}"}}, "valid built-in prompt template"},
        {{{"README.md", "{% if %}"}, {"skills/s/manifest.json", "{{"}}, ""},
    };
    for (const auto& c : cases) {
        auto built = prompt_assets::build_environment(c.files);
        EXPECT_EQ(built ? std::string() : built.error(), c.message);
    }
}

TEST(RuntimePromptsDeathTest, FailuresStopTheProcess) {
    EXPECT_DEATH(prompt_assets::render_runtime_prompt("capacity", json::object()),
                 "built-in runtime prompt must render");
    EXPECT_DEATH(prompt_assets::render_runtime_prompt("no-such-kind", json::object()),
                 "built-in runtime prompt must render");
}

TEST(RuntimePrompts, RepairAndBoundaryHaveNoTrailingLineBreak) {
    EXPECT_EQ(prompt_assets::render_runtime_prompt("repair", {{"feedback", "x"}}),
              "[Kesto runtime: repair]\nx");
    const std::string boundary =
        prompt_assets::render_runtime_prompt("run-boundary", json::object());
    EXPECT_TRUE(boundary.starts_with("[Kesto runtime: run-boundary] "));
    EXPECT_EQ(boundary.find('\n'), std::string::npos);
}

TEST(RuntimePrompts, HeadersAndLayoutOfEveryKind) {
    const json skill = {{"owner", "o"}, {"version", "2"}, {"id", "r"}, {"body", "B"}};
    const struct {
        const char* kind;
        json context;
        std::string prefix;
        std::string suffix;
    } cases[] = {
        {"capacity", {{"omitted", 3}}, "[Kesto runtime: capacity] 3 ", "."},
        {"checkpoint-repair",
         {{"error_code", "E1"}, {"checkpoint_tool", "T"}},
         "[Kesto runtime: checkpoint-repair] ",
         "."},
        {"skill", skill, "[Kesto runtime: skill]\n<skill id=\"o\" version=\"2\">\nB\n</skill>", ""},
        {"skill-reference", skill,
         "[Kesto runtime: skill]\n<skill-reference skill=\"o\" id=\"r\">\nB\n</skill-reference>",
         ""},
        {"main-run-status", prompt_assets::main_run_status_context(4, 1200, "run-1", 2, "Why?"),
         "[Kesto runtime: main-run-status]\n{\"completedToolCalls\":4,\"elapsedMs\":1200,"
         "\"mainRunId\":\"run-1\",\"modelTurns\":2,\"state\":\"running\"}\n\n[Side question]\nWhy?",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string text = prompt_assets::render_runtime_prompt(c.kind, c.context);
        EXPECT_TRUE(text.starts_with(c.prefix)) << text;
        EXPECT_TRUE(text.ends_with(c.suffix)) << text;
    }
    const std::string checkpoint =
        prompt_assets::render_runtime_prompt("checkpoint", {{"checkpoint_tool", "T"},
                                                            {"remaining_constraints", 1},
                                                            {"remaining_decisions", 2},
                                                            {"remaining_rejected", 3},
                                                            {"max_completed", 4},
                                                            {"max_open", 5},
                                                            {"max_actions", 6},
                                                            {"source_map", "m:1"}});
    EXPECT_TRUE(checkpoint.ends_with(
        "userConstraints=1, decisions=2, rejectedAlternatives=3, completedWork=4, "
        "openQuestions=5, nextActions=6\nCovered source IDs in provider-message order:\nm:1"))
        << checkpoint;
}

TEST(RuntimePrompts, RunDateIsTheLocalDateWithItsOffset) {
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    const struct {
        const char* zone;
        std::time_t at;
        json expected;
    } cases[] = {
        // 2024-01-01 00:00 at UTC+05:30 is 2023-12-31 18:30 UTC.
        {"<+0530>-5:30",
         1704047400,
         {{"local_date", "2024-01-01"}, {"weekday", "Monday"}, {"utc_offset", "+05:30"}}},
        {"<-03>3",
         1704047400,
         {{"local_date", "2023-12-31"}, {"weekday", "Sunday"}, {"utc_offset", "-03:00"}}},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        EXPECT_EQ(prompt_assets::run_date_context(c.at), c.expected) << c.zone;
    }
    if (saved) {
        setenv("TZ", previous.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
}  // namespace kesto::core
