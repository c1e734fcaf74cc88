#include "kesto-session-store/tests/support/run_script.h"

#include <gtest/gtest.h>

#include "kesto-session-store/identity.h"

namespace kesto::store::test_support {

NewMessage query_message(std::string_view message_id, std::string_view run_id,
                         std::string_view text) {
    NewMessage message;
    message.id = std::string(message_id);
    message.role = "user";
    message.text = std::string(text);
    message.state = "complete";
    message.run_id = std::string(run_id);
    message.response_language = "en";
    return message;
}

NewMessage model_answer(std::string_view run_id, std::string_view text) {
    NewMessage answer;
    answer.id = identity::run_response_message_id(run_id);
    answer.role = "assistant";
    answer.text = std::string(text);
    answer.state = "complete";
    answer.response_kind = "model";
    answer.run_id = std::string(run_id);
    return answer;
}

void complete_run(SessionRepository& repository, std::string_view workspace_id,
                  std::string_view session_id, std::string_view run_id, std::string_view message_id,
                  std::string_view text, std::string_view answer_text) {
    auto intent = repository.append_agent_message(
        workspace_id, session_id,
        AgentMessage{AgentMessage::User{std::string(message_id), std::string(text), {}}});
    ASSERT_TRUE(intent) << intent.error().message();
    auto started = repository.start_run(workspace_id, session_id, run_id,
                                        query_message(message_id, run_id, text));
    ASSERT_TRUE(started) << started.error().message();
    auto finished = repository.finish_run(workspace_id, session_id, run_id, "completed",
                                          model_answer(run_id, answer_text));
    ASSERT_TRUE(finished) << finished.error().message();
    auto answered = repository.append_agent_message(
        workspace_id, session_id,
        AgentMessage{AgentMessage::Assistant{
            identity::run_response_message_id(run_id), std::string(answer_text), {}}});
    ASSERT_TRUE(answered) << answered.error().message();
}

}  // namespace kesto::store::test_support
