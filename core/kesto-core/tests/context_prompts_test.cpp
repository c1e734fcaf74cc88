#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto-core/context/prompt_assets.h"
#include "kesto-core/context/prompts.h"
#include "kesto-core/context/skills.h"

namespace kesto::core {
namespace {

using namespace protocol;
using prompts::AgentPromptInputs;
using prompts::AsidePromptInputs;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// No template syntax survives a render; every render stays well within a system prompt's size.
void expect_clean(const std::string& text) {
    for (const char* syntax : {"{{", "{%", "{#", "%}", "}}"}) {
        EXPECT_FALSE(contains(text, syntax)) << syntax;
    }
    EXPECT_LT(text.size(), 40'000u);
}

TEST(Prompts, AgentPromptBranches) {
    AgentPromptInputs full;
    full.language = ResponseLanguage::ZhHans;
    full.evidence_depth = AnswerEvidenceDepth::Quick;
    full.verbosity = AnswerVerbosity::Concise;
    full.answer_register = AnswerRegister::Plain;
    full.visualization = AnswerVisualization::Prefer;
    full.workspace_write_enabled = true;
    full.git_target = "localHistory";
    full.max_concurrent = 1;
    AgentPromptInputs
        plain;  // the defaults: else branches, read-only, no Git target, no delegation
    AgentPromptInputs comparison;
    comparison.git_target = "contextBoundComparison";
    comparison.evidence_depth = AnswerEvidenceDepth::Deep;
    comparison.verbosity = AnswerVerbosity::Detailed;
    comparison.answer_register = AnswerRegister::Technical;
    comparison.visualization = AnswerVisualization::Avoid;

    const struct {
        const char* name;
        AgentPromptInputs inputs;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"full",
         full,
         {"Output language: Simplified Chinese (zh-Hans).", "text mutation is authorised",
          "Investigation depth: quick.", "Focused:", "Answer length: concise.",
          "Terminology: plain.", "Visualization: prefer.", "Git evidence target: localHistory.",
          "Resolve the requested local history target", "exploration.maxConcurrent=1 child",
          "up to 16 tasks", "load the matching presentation skill",
          "- kesto.code-investigation@11: ", "- kesto.git-review@8: ",
          "- kesto.visual-explanation@7: "},
         {"read-only", "exploration.maxConcurrent=0", "Base→Head direction"}},
        {"defaults",
         plain,
         {"Output language: English (en).", "Workspace access: read-only.",
          "Investigation depth: balanced.", "Standard:", "Answer length: balanced.",
          "Terminology: adaptive.", "Visualization: automatic.",
          "Delegation: exploration.maxConcurrent=0. Child delegation is disabled"},
         {"Git evidence target", "text mutation is authorised", "delegate_investigation"}},
        {"comparison",
         comparison,
         {"Git evidence target: contextBoundComparison.", "fixed Base→Head direction",
          "workspace_git_comparison_overview", "workspace_git_comparison_diff",
          "Investigation depth: deep.", "Answer length: detailed.", "Terminology: technical.",
          "Visualization: avoid."},
         {"Resolve the requested local history target", "diff against HEAD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = prompts::render_agent_system_prompt(c.inputs);
        expect_clean(text);
        for (const auto& part : c.present) {
            EXPECT_TRUE(contains(text, part)) << part;
        }
        for (const auto& part : c.absent) {
            EXPECT_FALSE(contains(text, part)) << part;
        }
    }
}

TEST(Prompts, AgentPromptComposesItsSectionsInOrder) {
    const std::string text = prompts::render_agent_system_prompt(AgentPromptInputs{});
    EXPECT_TRUE(text.starts_with("You are Kesto, an evidence-first code-reading assistant."));
    const std::vector<std::string> order = {
        "Begin from the code",
        "Evidence rules:",
        "Context checkpoints:",
        "Tools and trust:",
        "Planning:",
        "Serving the reader:",
        "Organise the answer",
        "Keep the requested answer",
        "Runtime controls:",
        "Current run policy:",
        "Reading preferences",
        "Investigation depth:",
        "Answer length:",
        "Explicit instructions",
        "Built-in skills",
        "- kesto.code-investigation@",
        "Load a workflow",
        "Delegation:",
        "Completion:",
    };
    std::size_t at = 0;
    for (const auto& part : order) {
        const std::size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << part;
        at = found;
    }
    EXPECT_TRUE(contains(text, "\"[Kesto runtime: <kind>]\""));
    EXPECT_TRUE(contains(text, "\"[Kesto runtime: skill]\""));
    EXPECT_TRUE(contains(text, "`src/main.rs:42-58`"));
    EXPECT_TRUE(contains(text, "\"## [index] path:start-end · source · revision\""));
    EXPECT_TRUE(contains(text, "\"\\ No newline at end of file\""));
}

TEST(Prompts, AsideAndExplorer) {
    const std::string aside = prompts::render_aside_system_prompt(AsidePromptInputs{});
    expect_clean(aside);
    EXPECT_TRUE(contains(aside, "Markdown answer in English (en)."));
    EXPECT_TRUE(contains(aside, "This side answer has no tools"));
    EXPECT_FALSE(contains(aside, "load the matching presentation skill"));
    EXPECT_TRUE(aside.find("Serving the reader:") < aside.find("Answer length: balanced."));

    const std::string explorer =
        prompts::render_explorer_system_prompt(ResponseLanguage::ZhHans, AnswerEvidenceDepth::Deep);
    expect_clean(explorer);
    EXPECT_TRUE(contains(explorer, "written in Simplified Chinese, with identifiers"));
    EXPECT_FALSE(contains(explorer, "zh-Hans"));
    EXPECT_TRUE(explorer.find("Investigation depth: deep.") < explorer.find("Evidence rules:"));
    EXPECT_TRUE(explorer.find("Evidence rules:") < explorer.find("Scope:"));
}

TEST(Prompts, SkillTextsAndTitlePromptAreClean) {
    for (const auto& skill : skills::catalog()) {
        SCOPED_TRACE(skill.manifest.id);
        expect_clean(skill.body);
        for (const auto& reference : skill.references) {
            expect_clean(reference.body);
        }
    }
    const std::string title = prompt_assets::render("system-prompts/session-title/system.md",
                                                    {{"maximum_title_graphemes", 48},
                                                     {"response_language_name", "English"},
                                                     {"response_language_code", "en"}},
                                                    "built-in title prompt must render");
    expect_clean(title);
    EXPECT_TRUE(contains(title, "at most 48 grapheme clusters, written in English (en)"));
}

}  // namespace
}  // namespace kesto::core
