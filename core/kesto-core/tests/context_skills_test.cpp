#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kesto-core/context/prompt_assets.h"
#include "kesto-core/context/skills.h"
#include "kesto-core/prompt/skill_labels.h"
#include "kesto-support/sha256.h"
#include "kesto-support/utf8.h"

namespace kesto::core {
namespace {

using nlohmann::json;
using skills::SkillDefinition;
using skills::SkillRunState;

// An asset tree held in memory: path → contents, listed in insertion order.
struct Tree {
    std::vector<std::pair<std::string, std::string>> files;

    void set(const std::string& path, std::string contents) {
        for (auto& [p, c] : files) {
            if (p == path) {
                c = std::move(contents);
                return;
            }
        }
        files.emplace_back(path, std::move(contents));
    }
    void remove(const std::string& path) {
        std::erase_if(files, [&](const auto& file) { return file.first == path; });
    }

    // The catalog, or the text of the first broken rule.
    std::string build() const {
        std::vector<embedded::EmbeddedFile> view;
        for (const auto& [path, contents] : files) {
            view.push_back({path, contents});
        }
        // The environment refuses a non-UTF-8 path itself; leave such paths to the catalog.
        std::vector<embedded::EmbeddedFile> templates;
        std::copy_if(
            view.begin(), view.end(), std::back_inserter(templates),
            [](const embedded::EmbeddedFile& f) { return support::is_valid_utf8(f.path); });
        auto environment = prompt_assets::build_environment(templates);
        if (!environment) {
            return "environment: " + environment.error();
        }
        auto catalog = skills::build_catalog(view, *environment);
        return catalog ? "" : catalog.error();
    }
};

std::string manifest(const std::string& id,
                     const std::string& resources = R"([{"id":"r","path":"references/r.md"}])",
                     const std::string& version = R"("1")") {
    return R"({"id":")" + id + R"(","version":)" + version +
           R"(,"description":"d","entrypoint":"SKILL.md","resources":)" + resources + "}";
}

Tree valid_tree() {
    Tree tree;
    tree.set("skills/a.b/manifest.json", manifest("a.b"));
    tree.set("skills/a.b/SKILL.md", "Entry of a.b\n");
    tree.set("skills/a.b/references/r.md", "Reference r\n");
    return tree;
}

TEST(SkillCatalog, BrokenTreesStopTheBuild) {
    const std::string id64(64, 'a');
    const struct {
        const char* name;
        std::function<void(Tree&)> change;
        std::string failure;  // "" builds; otherwise a prefix of the failure text
    } cases[] = {
        {"valid", [](Tree&) {}, ""},
        {"no skills folder",
         [](Tree& t) {
             t.files.clear();
             t.set("system-prompts/x/a.md", "x");
         },
         "built-in skill directory"},
        {"file directly in skills is ignored", [](Tree& t) { t.set("skills/notes.md", "{{ x }}"); },
         ""},
        {"unlisted reference never read",
         [](Tree& t) { t.set("skills/a.b/references/extra.md", "{{ undefined }}"); }, ""},
        {"non-UTF-8 folder", [](Tree& t) { t.set("skills/\xff/manifest.json", "{}"); },
         "UTF-8 skill path"},
        {"missing manifest", [](Tree& t) { t.remove("skills/a.b/manifest.json"); },
         "skill manifest"},
        {"extra member",
         [](Tree& t) { t.set("skills/a.b/manifest.json", manifest("a.b").insert(1, R"("x":1,)")); },
         "valid built-in skill manifest"},
        {"missing member",
         [](Tree& t) {
             t.set("skills/a.b/manifest.json",
                   R"({"id":"a.b","version":"1","description":"d","entrypoint":"SKILL.md"})");
         },
         "valid built-in skill manifest"},
        {"member twice",
         [](Tree& t) {
             t.set("skills/a.b/manifest.json", manifest("a.b").insert(1, R"("id":"a.b",)"));
         },
         "valid built-in skill manifest"},
        {"number version",
         [](Tree& t) { t.set("skills/a.b/manifest.json", manifest("a.b", "[]", "1")); },
         "valid built-in skill manifest"},
        {"folder differs from id",
         [](Tree& t) { t.set("skills/a.b/manifest.json", manifest("a.c")); }, "skill folder"},
        {"64-byte id",
         [id64](Tree& t) {
             t.files.clear();
             t.set("skills/" + id64 + "/manifest.json", manifest(id64, "[]"));
             t.set("skills/" + id64 + "/SKILL.md", "x");
         },
         ""},
        {"65-byte id",
         [id64](Tree& t) {
             t.files.clear();
             t.set("skills/" + id64 + "a/manifest.json", manifest(id64 + "a", "[]"));
             t.set("skills/" + id64 + "a/SKILL.md", "x");
         },
         "skill id"},
        {"upper case id",
         [](Tree& t) {
             t.files.clear();
             t.set("skills/A.b/manifest.json", manifest("A.b", "[]"));
             t.set("skills/A.b/SKILL.md", "x");
         },
         "skill id"},
        {"underscore id",
         [](Tree& t) {
             t.files.clear();
             t.set("skills/a_b/manifest.json", manifest("a_b", "[]"));
             t.set("skills/a_b/SKILL.md", "x");
         },
         "skill id"},
        {"empty version",
         [](Tree& t) { t.set("skills/a.b/manifest.json", manifest("a.b", "[]", R"("")")); },
         "skill version"},
        {"other entrypoint",
         [](Tree& t) {
             std::string m = manifest("a.b");
             m.replace(m.find("SKILL.md"), 8, "MAIN.md");
             t.set("skills/a.b/manifest.json", m);
         },
         "skill entrypoint"},
        {"no entry template", [](Tree& t) { t.remove("skills/a.b/SKILL.md"); },
         "valid skill entrypoint template"},
        {"entry renders with an undefined value",
         [](Tree& t) { t.set("skills/a.b/SKILL.md", "{{ x }}"); },
         "valid skill entrypoint template"},
        {"blank entry", [](Tree& t) { t.set("skills/a.b/SKILL.md", " \n \n\n"); },
         "skill entry text"},
        {"entry at its limit",
         [](Tree& t) { t.set("skills/a.b/SKILL.md", std::string(49'152, 'x')); }, ""},
        {"entry one byte over",
         [](Tree& t) { t.set("skills/a.b/SKILL.md", std::string(49'153, 'x')); },
         "skill entry text"},
        {"reference at its limit",
         [](Tree& t) { t.set("skills/a.b/references/r.md", std::string(12'288, 'x') + "\n"); }, ""},
        {"reference one byte over",
         [](Tree& t) { t.set("skills/a.b/references/r.md", std::string(12'289, 'x')); },
         "a.b / r exceeds reference budget: 12289"},
        {"blank reference", [](Tree& t) { t.set("skills/a.b/references/r.md", "\n\n "); },
         "a.b / r exceeds reference budget: "},
        {"no reference template", [](Tree& t) { t.remove("skills/a.b/references/r.md"); },
         "valid skill reference template"},
        {"reference path elsewhere",
         [](Tree& t) {
             t.set("skills/a.b/manifest.json",
                   manifest("a.b", R"([{"id":"r","path":"references/s.md"}])"));
             t.set("skills/a.b/references/s.md", "s");
         },
         "skill reference path"},
        {"reference listed twice",
         [](Tree& t) {
             t.set(
                 "skills/a.b/manifest.json",
                 manifest(
                     "a.b",
                     R"([{"id":"r","path":"references/r.md"},{"id":"r","path":"references/r.md"}])"));
         },
         "skill reference id must be unique"},
        {"reference with an extra member",
         [](Tree& t) {
             t.set("skills/a.b/manifest.json",
                   manifest("a.b", R"([{"id":"r","path":"references/r.md","x":1}])"));
         },
         "valid built-in skill manifest"},
        {"same reference id in two skills",
         [](Tree& t) {
             t.set("skills/c.d/manifest.json", manifest("c.d"));
             t.set("skills/c.d/SKILL.md", "Entry of c.d");
             t.set("skills/c.d/references/r.md", "r of c.d");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree = valid_tree();
        c.change(tree);
        const std::string failure = tree.build();
        if (c.failure.empty()) {
            EXPECT_EQ(failure, "");
        } else {
            EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
        }
    }
}

TEST(SkillCatalog, IsSortedByIdentifierWhateverTheListingOrder) {
    Tree tree;
    for (const char* id : {"z.z", "a.a", "m.m"}) {
        tree.set(std::string("skills/") + id + "/manifest.json", manifest(id, "[]"));
        tree.set(std::string("skills/") + id + "/SKILL.md", id);
    }
    std::vector<embedded::EmbeddedFile> view;
    for (const auto& [path, contents] : tree.files) {
        view.push_back({path, contents});
    }
    auto environment = prompt_assets::build_environment(view);
    ASSERT_TRUE(environment);
    auto catalog = skills::build_catalog(view, *environment);
    ASSERT_TRUE(catalog);
    std::vector<std::string> ids;
    for (const auto& skill : *catalog) {
        ids.push_back(skill.manifest.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a.a", "m.m", "z.z"}));
}

TEST(BuiltInSkills, CatalogEntriesAndReferences) {
    EXPECT_EQ(skills::skill_catalog_entries().size(), 3u);
    const std::map<std::string, std::pair<std::string, std::vector<std::string>>> expected = {
        {"kesto.code-investigation",
         {"11",
          {"architecture-and-comparison", "behavior-tracing", "data-and-configuration",
           "finding-quality"}}},
        {"kesto.git-review",
         {"8", {"commit-and-comparison", "finding-quality", "worktree-review"}}},
        {"kesto.visual-explanation", {"7", {"graphviz", "html-artifact", "mermaid", "plantuml"}}},
    };
    std::vector<std::string> order;
    std::uint64_t everything = 0;
    for (const json& entry : skills::skill_catalog_entries()) {
        EXPECT_EQ(entry.size(), 3u);
        order.push_back(entry["id"]);
        const SkillDefinition* skill = skills::find_skill(entry["id"].get<std::string>());
        ASSERT_NE(skill, nullptr);
        const auto& [version, references] = expected.at(skill->manifest.id);
        EXPECT_EQ(entry["version"], version);
        std::vector<std::string> ids;
        for (const auto& reference : skill->references) {
            ids.push_back(reference.id);
            everything += reference.body.size();
            // The entry text names every reference it may load, so each one resolves.
            EXPECT_NE(skill->body.find("`" + reference.id + "`"), std::string::npos)
                << reference.id;
        }
        EXPECT_EQ(ids, references);
        EXPECT_NE(skill->body.find("`" + skill->manifest.id + "`"), std::string::npos);
        everything += skill->body.size();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"kesto.code-investigation", "kesto.git-review",
                                               "kesto.visual-explanation"}));
    EXPECT_LE(everything, skills::MAXIMUM_RUN_SKILL_BYTES);

    const auto* investigation = skills::find_skill("kesto.code-investigation");
    const auto* review = skills::find_skill("kesto.git-review");
    const std::string shared = prompt_assets::render("system-prompts/shared/finding-quality.md",
                                                     json::object(), "finding quality");
    EXPECT_EQ(skills::find_reference(*investigation, "finding-quality")->body, shared);
    EXPECT_EQ(skills::find_reference(*review, "finding-quality")->body, shared);
}

models::AgentToolCall load(std::string call_id, json arguments) {
    return {std::move(call_id), "load_skill", std::move(arguments)};
}

std::string error_code(const ToolCallResult& result) {
    return result.value.value("ok", false) ? "" : result.value["error"]["code"].get<std::string>();
}

TEST(LoadSkill, ErrorsChangeNothing) {
    SkillRunState state;
    ASSERT_EQ(error_code(skills::execute_skill_load_tool(
                  load("c0", {{"id", "kesto.visual-explanation"}}), state)),
              "");
    const SkillRunState before = state;
    const struct {
        models::AgentToolCall call;
        std::string code;
        std::string message;
    } cases[] = {
        {{"c1", "workspace_read", json{{"id", "kesto.git-review"}}},
         "unsupportedTool",
         "The requested skill tool is not available."},
        {load("c2", json::object()), "invalidArguments", ""},
        {load("c3", {{"id", 7}}), "invalidArguments", ""},
        // The schema lists the catalog's identifiers, so an unknown one fails there.
        {load("c4", {{"id", "kesto.unknown"}, {"resourceId", "finding-quality"}}),
         "invalidArguments", ""},
        {load("c5", {{"id", "kesto.git-review"}, {"resourceId", "worktree-review"}}),
         "skillNotLoaded", "Load the owning skill before loading one of its references."},
        {load("c6", {{"id", "kesto.git-review"}, {"resourceId", "no-such-reference"}}),
         "skillNotLoaded", ""},
        {load("c7", {{"id", "kesto.visual-explanation"}, {"resourceId", "finding-quality"}}),
         "unknownSkillResource", "The requested reference is not registered for this skill."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call.call_id);
        const ToolCallResult result = skills::execute_skill_load_tool(c.call, state);
        EXPECT_EQ(result.call_id, c.call.call_id);
        EXPECT_EQ(error_code(result), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(result.value["error"]["message"], c.message);
        }
        EXPECT_EQ(state.loaded_skills, before.loaded_skills);
        EXPECT_EQ(state.loaded_references, before.loaded_references);
        EXPECT_EQ(state.pending_instructions.size(), before.pending_instructions.size());
    }
}

TEST(LoadSkill, FirstLoadsQueueInstructionsRepeatsDoNot) {
    SkillRunState state;
    const SkillDefinition& review = *skills::find_skill("kesto.git-review");
    const auto first =
        skills::execute_skill_load_tool(load("a", {{"id", "kesto.git-review"}}), state);
    const auto again =
        skills::execute_skill_load_tool(load("b", {{"id", "kesto.git-review"}}), state);
    const json expected_value = {{"id", "kesto.git-review"},
                                 {"version", "8"},
                                 {"digest", support::sha256_hex(review.body)},
                                 {"loadedBytes", review.body.size()},
                                 {"alreadyLoaded", false}};
    EXPECT_EQ(first.value, (json{{"ok", true}, {"value", expected_value}}));
    json repeated = expected_value;
    repeated["alreadyLoaded"] = true;
    EXPECT_EQ(again.value["value"], repeated);

    const auto reference = skills::execute_skill_load_tool(
        load("c", {{"id", "kesto.git-review"}, {"resourceId", "worktree-review"}}), state);
    const std::string& body = skills::find_reference(review, "worktree-review")->body;
    EXPECT_EQ(reference.value["value"], (json{{"id", "kesto.git-review"},
                                              {"resourceId", "worktree-review"},
                                              {"digest", support::sha256_hex(body)},
                                              {"loadedBytes", body.size()},
                                              {"alreadyLoaded", false}}));

    ASSERT_EQ(state.pending_instructions.size(), 2u);
    EXPECT_EQ(state.pending_instructions[0].first, "a");
    EXPECT_EQ(state.pending_instructions[0].second,
              "[Kesto runtime: skill]\n<skill id=\"kesto.git-review\" version=\"8\">\n" +
                  review.body + "\n</skill>");
    EXPECT_EQ(state.pending_instructions[1].first, "c");
    EXPECT_EQ(state.pending_instructions[1].second,
              "[Kesto runtime: skill]\n<skill-reference skill=\"kesto.git-review\" "
              "id=\"worktree-review\">\n" +
                  body + "\n</skill-reference>");
    EXPECT_EQ(skills::loaded_skill_bytes(state), review.body.size() + body.size());
}

TEST(LoadSkill, SharedReferenceIdsAreDistinctItems) {
    SkillRunState state;
    for (const char* id : {"kesto.code-investigation", "kesto.git-review"}) {
        skills::execute_skill_load_tool(load(id, {{"id", id}}), state);
        const auto result = skills::execute_skill_load_tool(
            load(std::string(id) + "/fq", {{"id", id}, {"resourceId", "finding-quality"}}), state);
        EXPECT_EQ(result.value["value"]["alreadyLoaded"], false);
    }
    EXPECT_EQ(state.loaded_references.size(), 2u);
}

// The built-in skills with bodies and references scaled to reach the run budgets.
std::vector<SkillDefinition> large_catalog(std::size_t references, std::size_t reference_bytes,
                                           std::size_t entry_bytes) {
    std::vector<SkillDefinition> catalog = skills::catalog();
    for (SkillDefinition& skill : catalog) {
        skill.body = std::string(entry_bytes, 'e');
        skill.references.clear();
        for (std::size_t i = 0; i < references; ++i) {
            skill.references.push_back({"r" + std::to_string(i),
                                        "references/r" + std::to_string(i) + ".md",
                                        std::string(reference_bytes, 'r')});
        }
    }
    return catalog;
}

TEST(LoadSkill, RunBudgets) {
    // 13 references of 1,000 bytes: the 13th distinct one exceeds the count, repeats still succeed.
    {
        const auto catalog = large_catalog(13, 1'000, 100);
        SkillRunState state;
        skills::execute_skill_load_tool(catalog, load("s", {{"id", "kesto.git-review"}}), state);
        for (int i = 0; i < 12; ++i) {
            const auto result = skills::execute_skill_load_tool(
                catalog,
                load("r", {{"id", "kesto.git-review"}, {"resourceId", "r" + std::to_string(i)}}),
                state);
            ASSERT_EQ(error_code(result), "") << i;
        }
        const auto thirteenth = skills::execute_skill_load_tool(
            catalog, load("r", {{"id", "kesto.git-review"}, {"resourceId", "r12"}}), state);
        EXPECT_EQ(error_code(thirteenth), "skillBudgetExceeded");
        EXPECT_EQ(thirteenth.value["error"]["message"],
                  "The run reached its reference-count budget.");
        const auto repeat = skills::execute_skill_load_tool(
            catalog, load("r", {{"id", "kesto.git-review"}, {"resourceId", "r3"}}), state);
        EXPECT_EQ(repeat.value["value"]["alreadyLoaded"], true);
    }
    // Entries of 32,768 bytes: two fill the budget exactly, a third (or any reference) passes it.
    {
        const auto catalog = large_catalog(1, 1, 32'768);
        SkillRunState state;
        EXPECT_EQ(error_code(skills::execute_skill_load_tool(
                      catalog, load("a", {{"id", "kesto.git-review"}}), state)),
                  "");
        EXPECT_EQ(error_code(skills::execute_skill_load_tool(
                      catalog, load("b", {{"id", "kesto.code-investigation"}}), state)),
                  "");
        EXPECT_EQ(skills::loaded_skill_bytes(catalog, state), 65'536u);
        const auto over = skills::execute_skill_load_tool(
            catalog, load("c", {{"id", "kesto.git-review"}, {"resourceId", "r0"}}), state);
        EXPECT_EQ(error_code(over), "skillBudgetExceeded");
        EXPECT_EQ(over.value["error"]["message"], "The run reached its loaded-skill byte budget.");
        EXPECT_TRUE(state.loaded_references.empty());
        EXPECT_EQ(state.pending_instructions.size(), 2u);
    }
    // A catalog without the requested skill: unknownSkill.
    {
        auto catalog = skills::catalog();
        std::erase_if(catalog,
                      [](const SkillDefinition& s) { return s.manifest.id == "kesto.git-review"; });
        SkillRunState state;
        EXPECT_EQ(error_code(skills::execute_skill_load_tool(
                      catalog, load("a", {{"id", "kesto.git-review"}}), state)),
                  "unknownSkill");
    }
}

TEST(LoadedSkillBytes, OnlyWhatTheCatalogHoldsCounts) {
    const auto catalog = large_catalog(2, 300, 1'000);
    struct Case {
        std::string name;
        SkillRunState state;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"nothing loaded", {}, 0},
        {"unknown skills", {{"kesto.nowhere", "other"}, {}, {}}, 0},
        {"unknown resources", {{}, {{"kesto.nowhere", "r0"}, {"kesto.git-review", "r9"}}, {}}, 0},
        {"known and unknown mixed",
         {{"kesto.git-review", "kesto.nowhere"},
          {{"kesto.git-review", "r0"}, {"kesto.git-review", "r7"}, {"kesto.git-review", "r1"}},
          {}},
         1'600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(skills::loaded_skill_bytes(catalog, c.state), c.expected) << c.name;
    }
}

TEST(SkillCatalogEntries, EntryAndResourceLabelShapes) {
    const auto& catalog = skills::catalog();
    ASSERT_EQ(catalog.size(), 3u);
    const json entry = prompt::skill_catalog_entry(catalog[1]);
    EXPECT_EQ(entry, (json{{"description", catalog[1].manifest.description},
                           {"id", "kesto.git-review"},
                           {"version", "8"}}));
    EXPECT_EQ(entry.dump().rfind("{\"description\":", 0), 0u);
    EXPECT_EQ(skills::skill_catalog_entries()[1], entry);
    EXPECT_EQ(prompt::skill_resource_label("kesto.git-review", "worktree-review"),
              "kesto.git-review/worktree-review");
    EXPECT_EQ(prompt::skill_resource_label("", ""), "/");
}

}  // namespace
}  // namespace kesto::core
