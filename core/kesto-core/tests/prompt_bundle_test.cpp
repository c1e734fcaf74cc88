#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kesto-core/context/skills.h"
#include "kesto-core/prompt/prompt_bundle.h"

namespace kesto::core {
namespace {

using namespace protocol;
namespace fs = std::filesystem;

std::string golden(const char* name) {
    std::ifstream in(fs::path(KESTO_CORE_TEST_DATA) / "templates" / "golden" / name,
                     std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The goldens are the reference engine's renders of the same contexts (templates/cases.json).
TEST(PromptBundle, SystemPromptMatchesTheReferenceRenders) {
    const struct {
        const char* golden;
        ResponseLanguage language;
        AnswerPreferences preferences;
        runtime::GitTarget git_target;
        bool write;
        std::uint8_t max_concurrent;
    } cases[] = {
        {"agent-a.txt",
         ResponseLanguage::En,
         {AnswerEvidenceDepth::Quick, AnswerVerbosity::Concise, AnswerRegister::Plain,
          AnswerVisualization::Prefer},
         runtime::GitTarget::ContextBoundComparison,
         true,
         1},
        {"agent-d.txt", ResponseLanguage::En, AnswerPreferences{}, runtime::GitTarget::None, false,
         0},
        {"agent-e.txt",
         ResponseLanguage::ZhHans,
         {AnswerEvidenceDepth::Deep, AnswerVerbosity::Detailed, AnswerRegister::Technical,
          AnswerVisualization::Avoid},
         runtime::GitTarget::LocalHistory,
         false,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        const PromptBundle bundle = prompt::render_agent_system_prompt(
            c.language, c.preferences, c.git_target, c.write, c.max_concurrent);
        const std::string expected = golden(c.golden);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(bundle.system_prompt, expected);
        EXPECT_EQ(bundle.answer_preferences, c.preferences);
    }
}

TEST(PromptBundle, FreshBundleCarriesTheVersionLabelsAndNoSkills) {
    const PromptBundle bundle = prompt::render_agent_system_prompt(
        ResponseLanguage::En, AnswerPreferences{}, runtime::GitTarget::CurrentWorktree, false, 2);
    EXPECT_EQ(bundle.prompt_version, "101");
    EXPECT_EQ(bundle.tool_schema_version, "51");
    EXPECT_EQ(bundle.skill_catalog_version, "17");
    EXPECT_TRUE(bundle.loaded_skill_ids.empty());
    EXPECT_TRUE(bundle.loaded_skill_resource_ids.empty());
    EXPECT_EQ(bundle.loaded_skill_bytes, 0u);
}

TEST(PromptBundle, SkillMetadataFollowsTheRunsLoads) {
    const skills::SkillDefinition* with_reference = nullptr;
    for (const auto& skill : skills::catalog()) {
        if (!skill.references.empty()) {
            with_reference = &skill;
            break;
        }
    }
    ASSERT_NE(with_reference, nullptr) << "the built-in catalog has a skill with a reference";
    const auto& reference = with_reference->references.front();

    PromptBundle bundle;
    skills::SkillRunState state;
    state.loaded_skills = {with_reference->manifest.id};
    state.loaded_references = {{with_reference->manifest.id, reference.id}};
    bundle.update_skill_metadata(state);
    EXPECT_EQ(bundle.loaded_skill_ids, std::vector<std::string>{with_reference->manifest.id});
    EXPECT_EQ(bundle.loaded_skill_resource_ids,
              std::vector<std::string>{with_reference->manifest.id + "/" + reference.id});
    EXPECT_EQ(bundle.loaded_skill_bytes, with_reference->body.size() + reference.body.size());

    // A later update replaces what an earlier one set.
    bundle.update_skill_metadata(skills::SkillRunState{});
    EXPECT_TRUE(bundle.loaded_skill_ids.empty());
    EXPECT_TRUE(bundle.loaded_skill_resource_ids.empty());
    EXPECT_EQ(bundle.loaded_skill_bytes, 0u);
}

}  // namespace
}  // namespace kesto::core
