#pragma once

// Model requests for provider tests: one conversation with every role, two images and a tool.

#include "kesto-models/model_request.h"

namespace kesto::models::testing {

// Messages: a checkpoint, a user message with a PNG and a JPEG image, an assistant message with
// one tool call, its result, a runtime notice and a continuation control. Model "gpt-5",
// instructions "You are Kesto.", 1,024 output tokens, one function tool, the key "sk-golden".
ModelRequest request_with_every_role();

// One user message "hello" with the key "sk-test" and an idle time-out of 10 s.
ModelRequest simple_request();

}  // namespace kesto::models::testing
