#pragma once

// The closed set of 21 model-facing tools: identifiers, names, descriptions, policy records and
// the definitions that tool lists carry to the model providers.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kesto::core {

// A tool's catalog position, 0 to 20; every per-tool table is indexed by it.
using ToolId = std::uint8_t;
inline constexpr std::size_t kToolCount = 21;

namespace tool_ids {
inline constexpr ToolId kDelegateInvestigation = 0;
inline constexpr ToolId kUpdatePlan = 1;
inline constexpr ToolId kLoadSkill = 2;
inline constexpr ToolId kWorkspaceList = 3;
inline constexpr ToolId kWorkspaceFileSearch = 4;
inline constexpr ToolId kWorkspaceReadContext = 5;
inline constexpr ToolId kWorkspaceRead = 6;
inline constexpr ToolId kWorkspaceSearch = 7;
inline constexpr ToolId kWorkspaceSymbols = 8;
inline constexpr ToolId kWorkspaceSymbolLocations = 9;
inline constexpr ToolId kWorkspaceCallHierarchy = 10;
inline constexpr ToolId kWorkspaceOutline = 11;
inline constexpr ToolId kWorkspaceStat = 12;
inline constexpr ToolId kDate = 13;
inline constexpr ToolId kWorkspaceGit = 14;
inline constexpr ToolId kGitComparisonOverview = 15;
inline constexpr ToolId kGitComparisonDiff = 16;
inline constexpr ToolId kSubmitContextCheckpoint = 17;
inline constexpr ToolId kWorkspaceReplaceText = 18;
inline constexpr ToolId kWorkspaceCreateFile = 19;
inline constexpr ToolId kWorkspaceDeleteFile = 20;
}  // namespace tool_ids

// What the run machinery consults about a tool. `tool_class`: 0 workspace read, 1 run control,
// 2 workspace mutation.
struct ToolPolicy {
    std::uint8_t unmerged = 0;
    std::uint8_t mutates = 0;
    std::uint8_t explorer = 0;
    std::uint8_t tool_class = 0;
    ToolId id = 0;

    friend bool operator==(const ToolPolicy&, const ToolPolicy&) = default;
};

inline constexpr std::uint8_t kWorkspaceReadClass = 0;
inline constexpr std::uint8_t kRunControlClass = 1;
inline constexpr std::uint8_t kWorkspaceMutationClass = 2;

// The four facts about a run and its turn that choose the tools a model request offers.
struct ToolListOptions {
    bool offer_tools = true;
    bool delegation_enabled = false;
    bool comparison_bound = false;
    bool write_enabled = false;
};

namespace tool_catalog {

std::string_view tool_name(ToolId id);
std::string_view tool_description(ToolId id);
const ToolPolicy& policy_of(ToolId id);

// The policy of the catalog tool whose name equals `name` exactly, or nothing.
std::optional<ToolPolicy> tool_policy(std::string_view name);

// {"function": {"description", "name", "parameters"}, "type": "function"}.
nlohmann::json tool_definition(ToolId id);

// The fixed parameters schema of submit_context_checkpoint.
nlohmann::json checkpoint_parameters_schema();

// Removes generator metadata and null alternatives, and gives object schemas "properties".
void strip_schema_metadata(nlohmann::json& schema);

// The tool list of one model request, in catalog order.
nlohmann::json model_tool_definitions(const ToolListOptions& options);

// Keeps only the entries of tools offered to explorer child runs, in their order.
void retain_explorer_tools(nlohmann::json& tools);

}  // namespace tool_catalog
}  // namespace kesto::core
