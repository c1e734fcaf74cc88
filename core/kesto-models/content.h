#pragma once

// The texts a model reads in place of the structured conversation records: the opening user
// message of a run, the plan messages, continuation controls, runtime notices and context
// checkpoints; the recovery advice of a runtime notice; and the plain text of provider content.
// Every function is pure and cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/agent_message.h"
#include "kesto-models/context_checkpoint.h"
#include "kesto-models/runtime_notice.h"
#include "kesto-protocol/common.h"
#include "kesto-protocol/run.h"

namespace kesto::models {

enum class StartingReferenceKind : std::uint8_t { Selection, File, Directory, Workspace };

struct StartingContextReference {
    std::string label;
    StartingReferenceKind kind = StartingReferenceKind::File;
    std::optional<std::string> path;  // absent for the workspace itself
    std::optional<protocol::SourceRange> range;
    bool content_included = false;
};

struct CodeContextExcerpt {
    std::string path;
    std::string content;
    std::optional<protocol::SourceRange> range;
    std::uint32_t start_line = 0;  // 0-based
};

struct UserMessageContentInput {
    std::string query;
    std::vector<StartingContextReference> references;
    std::vector<CodeContextExcerpt> code_contexts;
    std::optional<protocol::GitComparisonDescriptor> git_comparison;
};

enum class RunPlanItemStatus : std::uint8_t { Pending, InProgress, Completed };

struct RunPlanItem {
    std::string step;
    RunPlanItemStatus status = RunPlanItemStatus::Pending;
    friend bool operator==(const RunPlanItem&, const RunPlanItem&) = default;
};

std::string agent_user_message_content(const UserMessageContentInput& input);
std::string agent_plan_reminder_message_content(const std::vector<RunPlanItem>& plan);
std::string agent_continuation_plan_message_content(const std::vector<RunPlanItem>& plan);

// The stored text of a continuation control, which validation compares byte for byte.
std::string agent_continuation_control_content(std::string_view interrupted_run_id,
                                               std::string_view source_query_message_id);
// The same text with its first line naming it a runtime message: what the providers send.
std::string agent_continuation_control_model_content(std::string_view interrupted_run_id,
                                                     std::string_view source_query_message_id);

// The user message that stands for a runtime notice.
std::string runtime_notice_model_content(const AgentMessage::RuntimeNotice& notice);

struct ModelRequest;
// What a request body is reserved for: the messages' bytes with an eighth more for escapes, the
// instructions, and the tools as their memory estimate (which exceeds their text), so that the
// body is written without growing.
std::size_t request_body_reserve(const ModelRequest& request);

// The "text" strings of the elements typed "text", joined.
std::string content_block_text(const std::vector<nlohmann::json>& blocks);
std::string content_block_text(const nlohmann::json& blocks);
// The "output_text" parts of the "message" items of a Responses output, joined.
std::string responses_output_text(const nlohmann::json& output);

}  // namespace kesto::models
