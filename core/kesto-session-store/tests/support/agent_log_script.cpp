#include "kesto-session-store/tests/support/agent_log_script.h"

#include <cstdio>

#include "kesto-session-store/admission.h"
#include "kesto-session-store/agent_rebase.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/tests/support/store_records.h"

namespace kesto::store::test_support {

std::string derived_id(std::uint64_t n) {
    char digits[21];
    std::snprintf(digits, sizeof digits, "%020llx", static_cast<unsigned long long>(n));
    return std::string("m:") + digits;
}

AgentMessage user_message(std::string_view id, std::string_view text) {
    return AgentMessage{AgentMessage::User{std::string(id), std::string(text), {}}};
}

AgentMessage answer(std::string_view id, std::string_view text) {
    return AgentMessage{AgentMessage::Assistant{std::string(id), std::string(text), {}}};
}

AgentMessage tool_calls(std::string_view id, const std::vector<std::string>& call_ids) {
    AgentMessage::Assistant a{std::string(id), "", {}};
    for (const std::string& call : call_ids)
        a.tool_calls.push_back({call, "read_file", nlohmann::json{{"path", call + ".txt"}}});
    return AgentMessage{std::move(a)};
}

AgentMessage tool_result(std::string_view call_id, std::string_view content) {
    return AgentMessage{AgentMessage::Tool{std::string(call_id), std::string(content)}};
}

AgentMessage continuation_control(std::string_view control_id, std::string_view interrupted_run,
                                  std::string_view source_query) {
    return AgentMessage{AgentMessage::ContinuationControl{
        std::string(control_id), std::string(interrupted_run), std::string(source_query),
        continuation_control_content(interrupted_run, source_query)}};
}

AgentMessage checkpoint(std::string_view id, const std::vector<AgentMessage>& prefix) {
    ContextCheckpointV1 c;
    c.checkpoint_id = id;
    c.source_digest = identity::sha256_text(prefix);
    c.covered_through_message_id = agent_rebase::boundary_identifier(prefix).value_or("none");
    c.prompt_revision = "p1";
    c.estimator_revision = "e1";
    return AgentMessage{AgentMessage::ContextCheckpoint{std::move(c)}};
}

AgentMessage runtime_notice(std::string_view id, std::string_view run_id,
                            std::string_view terminal) {
    return AgentMessage{AgentMessage::RuntimeNotice{
        std::string(id), "stopped",
        RuntimeNoticeMetadata{std::string(run_id), std::string(terminal), "runtime", "stopped",
                              std::nullopt}}};
}

const StoredEvent& AgentLogScript::append(const AgentMessage& message) {
    events_.push_back(
        StoredEvent::make(events_.size() + 1, "message.appended", message.to_json_value()));
    return events_.back();
}

const StoredEvent& AgentLogScript::rebase(AgentContextRebasedPayload payload) {
    events_.push_back(StoredEvent::make(events_.size() + 1, "context.rebased", payload.to_value()));
    return events_.back();
}

const StoredEvent& AgentLogScript::rebase(std::string reason, std::vector<AgentMessage> messages,
                                          std::optional<std::string> source_message_id,
                                          std::optional<std::string> history_commit) {
    AgentContextRebasedPayload payload;
    payload.reason = std::move(reason);
    payload.source_through_sequence = events_.size();
    payload.source_message_id = std::move(source_message_id);
    payload.history_commit_message_id = std::move(history_commit);
    if (payload.reason == "sessionFork") payload.source_digest = identity::sha256_text(messages);
    payload.messages = std::move(messages);
    return rebase(std::move(payload));
}

std::string AgentLogScript::jsonl() const {
    std::string out;
    for (const StoredEvent& event : events_) out += *encode_event_line(event);
    return out;
}

RandomAgentLog random_agent_log(RecordGenerator& g) {
    RandomAgentLog r;
    std::uint64_t ids = 0;
    const auto add = [&](const AgentMessage& m) {
        r.log.append(m);
        r.branch.push_back(m);
    };
    for (auto steps = 1 + g.below(12); steps > 0; --steps) {
        const std::string query = "q" + std::to_string(++ids);
        r.committed.queries.insert(query);
        add(user_message(query, "t" + g.text()));
        for (auto rounds = g.below(3); rounds > 0; --rounds) {
            std::vector<std::string> calls;
            for (auto n = 1 + g.below(3); n > 0; --n)
                calls.push_back("call" + std::to_string(++ids));
            add(tool_calls(derived_id(++ids), calls));
            for (const std::string& call : calls) add(tool_result(call, "r" + g.text()));
        }
        const std::string answer_id = derived_id(++ids);
        r.committed.answers.insert(answer_id);
        add(answer(answer_id, "a" + g.text()));
        if (g.below(4) == 0) {
            r.log.rebase("toolsetCompatibility", r.branch,
                         agent_rebase::boundary_identifier(r.branch));
        }
    }
    return r;
}

}  // namespace kesto::store::test_support
