#include "kesto-core/orchestrator/transcript.h"

#include <utility>

#include "kesto-core/run/message_id.h"

namespace kesto::core::orchestrator {

namespace transcript {

namespace {

CoreResult<void> append_agent_message(store::SessionRepository& store,
                                      std::string_view workspace_id, std::string_view session_id,
                                      const models::AgentMessage& message) {
    auto appended = store.record_agent_message(workspace_id, session_id, message);
    if (!appended) {
        CoreError error;
        error.kind = CoreError::Kind::SessionStore;
        error.session_store = std::move(appended).error();
        return support::unexpected(std::move(error));
    }
    return {};
}

}  // namespace

models::AgentMessage agent_turn_message(std::string_view run_id, std::uint32_t model_turn,
                                        const models::ModelResult& result) {
    models::AgentMessage::Assistant assistant;
    assistant.message_id = message_id::derive("assistant-turn", run_id, model_turn);
    assistant.content = result.answer;
    for (const auto& call : result.tool_calls) {
        assistant.tool_calls.push_back({call.call_id, call.tool_name, call.arguments});
    }
    return models::AgentMessage{std::move(assistant)};
}

models::AgentMessage tool_result_message(const ToolCallResult& result) {
    return models::AgentMessage{models::AgentMessage::Tool{result.call_id, result.value.dump()}};
}

CoreResult<void> persist_agent_turn_opened(const std::shared_ptr<store::SessionRepository>& store,
                                           std::string_view workspace_id,
                                           std::string_view session_id, std::string_view run_id,
                                           std::uint32_t model_turn,
                                           const models::ModelResult& result) {
    if (!store) return {};
    return append_agent_message(*store, workspace_id, session_id,
                                agent_turn_message(run_id, model_turn, result));
}

CoreResult<void> persist_tool_results(const std::shared_ptr<store::SessionRepository>& store,
                                      std::string_view workspace_id, std::string_view session_id,
                                      const ToolCallResult& result) {
    if (!store) return {};
    return append_agent_message(*store, workspace_id, session_id, tool_result_message(result));
}

TranscriptTurn result_repair_step(std::string answer, std::vector<models::AgentToolCall> calls,
                                  std::string_view repair_text) {
    TranscriptTurn step;
    step.answer = std::move(answer);
    for (auto& call : calls) {
        if (!call.arguments.is_object()) call.arguments = nlohmann::json::object();
        step.results.push_back(
            {call.call_id, call.name,
             nlohmann::json{
                 {"ok", false},
                 {"error", {{"code", "invalidFinalResult"}, {"message", repair_text}}}}});
    }
    step.tool_calls = std::move(calls);
    return step;
}

}  // namespace transcript

namespace {

bool chinese(protocol::ResponseLanguage language) {
    return language != protocol::ResponseLanguage::En;
}

std::string fill(std::string_view pattern, const std::vector<std::string>& values) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
            next < values.size()) {
            out += values[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace

std::string RunLocalizer::model_completion_detail(protocol::ResponseLanguage language,
                                                  std::uint64_t tool_calls) {
    if (chinese(language)) {
        if (tool_calls == 0) return "模型返回了回答，没有请求其他工作区操作。";
        return fill("模型请求了 {} 个结构化操作。", {std::to_string(tool_calls)});
    }
    if (tool_calls == 0) {
        return "The model returned a response without requesting another workspace action.";
    }
    if (tool_calls == 1) return "The model requested 1 structured action.";
    return fill("The model requested {} structured actions.", {std::to_string(tool_calls)});
}

std::string RunLocalizer::budget_notice(protocol::ResponseLanguage language, std::string_view kind,
                                        std::uint64_t used, std::uint64_t limit) {
    if (kind == "wallTime" && limit % 60'000 == 0) {
        const std::string minutes = std::to_string(limit / 60'000);
        return chinese(language)
                   ? fill(
                         "本次运行在生成最终回答前达到了 {} "
                         "分钟时限。此前已完成的工具观察结果已保留。你可以回复“继续”以恢复未完成的"
                         "任务。",
                         {minutes})
                   : fill(
                         "This run reached its {}-minute time limit before producing a final "
                         "answer. Completed tool observations were preserved. Reply “continue” "
                         "to resume the unfinished task.",
                         {minutes});
    }
    const std::vector<std::string> values = {std::string(kind), std::to_string(used),
                                             std::to_string(limit)};
    return chinese(language)
               ? fill(
                     "本次运行在生成最终回答前达到了配置的 {} "
                     "预算上限（{}/{}）。此前已完成的工具观察结果已保留。你可以回复“继续”以恢复未完"
                     "成的任务。",
                     values)
               : fill(
                     "This run reached its configured {} budget ({}/{}) before producing a "
                     "final answer. Completed tool observations were preserved. Reply "
                     "“continue” to resume the unfinished task.",
                     values);
}

std::string RunLocalizer::failure_notice(protocol::ResponseLanguage language,
                                         std::string_view message) {
    return chinese(language)
               ? fill(
                     "本次运行在生成最终回答前结束。{} "
                     "此前已完成的工具观察结果已保留。你可以重试，或让我继续。",
                     {std::string(message)})
               : fill(
                     "The run ended before producing a final answer. {} Completed tool "
                     "observations were preserved. You can retry or ask me to continue.",
                     {std::string(message)});
}

}  // namespace kesto::core::orchestrator
