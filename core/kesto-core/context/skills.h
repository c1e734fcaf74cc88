#pragma once

// The built-in skills: trusted working methods and format guides compiled in below skills/ of the
// prompt assets, validated once per process and sorted by identifier. The system prompt shows only
// their metadata; `load_skill` discloses the texts on request, as runtime instructions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/context/embedded_files.h"
#include "kesto-core/context/template_engine.h"
#include "kesto-core/models/skill_manifest.h"
#include "kesto-core/tools/tool_result.h"
#include "kesto-models/agent_message.h"
#include "kesto-support/expected.h"

namespace kesto::core::skills {

inline constexpr std::size_t MAXIMUM_SKILL_BYTES = 49'152;
inline constexpr std::size_t MAXIMUM_REFERENCE_BYTES = 12'288;
inline constexpr std::uint64_t MAXIMUM_RUN_SKILL_BYTES = 65'536;
inline constexpr std::size_t MAXIMUM_RUN_SKILL_REFERENCES = 12;
// Changes whenever the catalog's metadata changes.
inline constexpr std::string_view SKILL_CATALOG_VERSION = "17";

// Read by SkillManifest::parse; the catalog judges the values.
using core::ReferenceManifest;
using core::SkillManifest;

struct ReferenceDefinition {
    std::string id;
    std::string path;
    std::string body;  // rendered
};

struct SkillDefinition {
    SkillManifest manifest;
    std::string body;  // the rendered entry text
    std::vector<ReferenceDefinition> references;
};

// 1 to 64 bytes of lowercase ASCII letters, digits, "." and "-".
bool valid_id(std::string_view id);

// The catalog of the skills in `files`, templates taken from `environment`; or the text of the
// first broken rule.
support::Expected<std::vector<SkillDefinition>, std::string> build_catalog(
    std::span<const embedded::EmbeddedFile> files,
    const templates::TemplateEnvironment& environment);

// The process-wide catalog of the built-in skills; a broken asset stops the process.
const std::vector<SkillDefinition>& catalog();

const SkillDefinition* find_skill(std::string_view id);
const SkillDefinition* find_skill(const std::vector<SkillDefinition>& catalog, std::string_view id);
const ReferenceDefinition* find_reference(const SkillDefinition& skill, std::string_view id);

// [{"description", "id", "version"}] in catalog order, for the system prompt.
nlohmann::json skill_catalog_entries();

struct SkillRunState {
    std::vector<std::string> loaded_skills;
    std::vector<std::pair<std::string, std::string>> loaded_references;
    // (tool call id, rendered instruction text) since the last tool batch ended.
    std::vector<std::pair<std::string, std::string>> pending_instructions;
};

// The rendered bytes of everything the run has loaded.
std::uint64_t loaded_skill_bytes(const SkillRunState& state);

// Executes one `load_skill` call against the run's state (changed only on success).
ToolCallResult execute_skill_load_tool(const models::AgentToolCall& call, SkillRunState& state);

// The same against another catalog (tests of budgets larger catalogs reach).
std::uint64_t loaded_skill_bytes(const std::vector<SkillDefinition>& catalog,
                                 const SkillRunState& state);
ToolCallResult execute_skill_load_tool(const std::vector<SkillDefinition>& catalog,
                                       const models::AgentToolCall& call, SkillRunState& state);

}  // namespace kesto::core::skills
