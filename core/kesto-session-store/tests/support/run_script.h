#pragma once

// Drives runs through a repository the way the core runtime does: the intent goes to the agent
// log, then the input is committed to the history, then the answer closes the run and is appended
// to the agent log.

#include <string>
#include <string_view>

#include "kesto-session-store/repository.h"

namespace kesto::store::test_support {

// A user query of `run_id`, ready for start_run.
NewMessage query_message(std::string_view message_id, std::string_view run_id,
                         std::string_view text = "Explain the build");
// The model answer of `run_id`, under the identifier the runtime gives it.
NewMessage model_answer(std::string_view run_id, std::string_view text = "It uses Ninja.");

// Intent, commit, answer and its agent message: one completed run. Fails the calling test on any
// refusal.
void complete_run(SessionRepository& repository, std::string_view workspace_id,
                  std::string_view session_id, std::string_view run_id, std::string_view message_id,
                  std::string_view text = "Explain the build",
                  std::string_view answer_text = "It uses Ninja.");

}  // namespace kesto::store::test_support
