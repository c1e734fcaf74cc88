#include "kesto-models/tests/support/model_request_samples.h"

#include "kesto-models/content.h"

namespace kesto::models::testing {

namespace {

AgentImage sample_image(std::string id, std::string media_type, std::string bytes) {
    AgentImage image;
    image.attachment_id = std::move(id);
    image.media_type = std::move(media_type);
    image.width = 2;
    image.height = 1;
    image.byte_size = bytes.size();
    image.sha256 = std::string(64, 'c');
    image.image_bytes = std::move(bytes);
    return image;
}

}  // namespace

ModelRequest request_with_every_role() {
    ModelRequest request;
    request.identity = {std::nullopt, "p", "w", "s", "r2", "llm_1", 3};
    request.model = "gpt-5";
    request.instructions = "You are Kesto.";
    request.max_output_tokens = 1024;
    request.stream_idle_timeout_ms = 10'000;
    request.api_key = SecretString(std::string("sk-golden"));
    request.tools = nlohmann::json::parse(
        R"([{"type":"function","function":{"name":"read","description":"Read a file",)"
        R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}])");

    ContextCheckpointV1 checkpoint;
    checkpoint.checkpoint_id = "cp";
    checkpoint.source_digest = "sha256:" + std::string(64, '0');
    checkpoint.covered_through_message_id = "m0";
    checkpoint.objective = CheckpointSourceItem{"ship it", {"m0"}};
    request.messages.push_back({AgentMessage::ContextCheckpoint{checkpoint}});
    request.messages.push_back(
        {AgentMessage::User{"u1",
                            "Compare \"these\"",
                            {sample_image("a1", "image/png", "\x89PNG"),
                             sample_image("a2", "image/jpeg", "\xff\xd8\xff")}}});
    request.messages.push_back({AgentMessage::Assistant{
        "m1", "Reading.", {{"c1", "read", nlohmann::json{{"path", "a.rs"}}}}}});
    request.messages.push_back({AgentMessage::Tool{"c1", "fn main() {}"}});
    request.messages.push_back({AgentMessage::RuntimeNotice{
        "n1", "Stopped.", {"r1", "interrupted", "runtime", "core.exit", std::nullopt}}});
    request.messages.push_back({AgentMessage::ContinuationControl{
        "k1", "r1", "u1", agent_continuation_control_content("r1", "u1")}});
    return request;
}

ModelRequest simple_request() {
    ModelRequest request;
    request.model = "m";
    request.max_output_tokens = 100;
    request.stream_idle_timeout_ms = 10'000;
    request.api_key = SecretString(std::string("sk-test"));
    request.messages.push_back({AgentMessage::User{"u1", "hello", {}}});
    return request;
}

}  // namespace kesto::models::testing
