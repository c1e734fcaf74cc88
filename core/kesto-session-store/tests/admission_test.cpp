#include "kesto-session-store/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kesto-session-store/attachments.h"

namespace kesto::store {
namespace {

using models::AgentImage;
using models::AgentMessage;

constexpr std::string_view kDigest =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kMessageId = "m:0123456789abcdef0123";

std::string outcome(const support::Expected<void, SessionStoreError>& result) {
    return result ? std::string("ok") : result.error().message();
}

AgentImage image(std::uint32_t width, std::uint32_t height) {
    return {"img-1", "image/png", width, height, 1024, std::string(kDigest), {}};
}

TEST(ImageMetadataCheck, Bounds) {
    auto with = [](auto change) {
        AgentImage i = image(640, 480);
        change(i);
        return outcome(validate_image_metadata(i));
    };
    const std::string corrupt =
        "session event log is corrupt: image attachment metadata is invalid";
    EXPECT_EQ(outcome(validate_image_metadata(image(8000, 4000))), "ok");
    EXPECT_EQ(outcome(validate_image_metadata(image(8000, 4001))), corrupt);
    EXPECT_EQ(outcome(validate_image_metadata(image(0, 10))), corrupt);
    EXPECT_EQ(outcome(validate_image_metadata(image(10, 8001))), corrupt);
    EXPECT_EQ(with([](AgentImage& i) { i.byte_size = 10485760; }), "ok");
    EXPECT_EQ(with([](AgentImage& i) { i.byte_size = 10485761; }), corrupt);
    EXPECT_EQ(with([](AgentImage& i) { i.byte_size = 0; }), corrupt);
    EXPECT_EQ(with([](AgentImage& i) { i.media_type = "image/jpeg"; }), "ok");
    EXPECT_EQ(with([](AgentImage& i) { i.media_type = "IMAGE/PNG"; }), corrupt);
    EXPECT_EQ(with([](AgentImage& i) { i.media_type = "image/jpg"; }), corrupt);
    EXPECT_EQ(with([](AgentImage& i) { i.sha256[3] = 'A'; }), corrupt);
    EXPECT_EQ(with([](AgentImage& i) { i.sha256.pop_back(); }), corrupt);
    EXPECT_EQ(with([](AgentImage& i) { i.attachment_id = ".."; }), corrupt);
}

TEST(ContinuationControlContent, CanonicalText) {
    const std::string text = continuation_control_content("r1", "q1");
    EXPECT_TRUE(text.starts_with("[Kesto continuation control]\nResume the interrupted task"));
    EXPECT_EQ(text.find("Interrupted run: r1\n"),
              344u - std::string_view("Interrupted run: ").size());
    EXPECT_TRUE(text.ends_with("\nInterrupted run: r1\nSource query: q1\n"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

// A checkpoint that passes; `shorten` takes bytes off its source digest.
AgentMessage checkpoint_message(std::size_t shorten = 0) {
    models::ContextCheckpointV1 c;
    c.checkpoint_id = kMessageId;
    c.source_digest = "sha256:" + std::string(kDigest);
    c.source_digest.resize(c.source_digest.size() - shorten);
    c.covered_through_message_id = "q1";
    c.prompt_revision = "101";
    c.estimator_revision = "o200k-base-continuation-v6";
    return {AgentMessage::ContextCheckpoint{c}};
}

TEST(AgentMessageAdmission, RolesAndTheirRules) {
    const std::string id = "invalid session store identifier";
    const std::string corrupt = "session event log is corrupt: ";
    auto call = [](std::string id, std::string name, nlohmann::json arguments) {
        return models::AgentToolCall{std::move(id), std::move(name), std::move(arguments)};
    };
    auto notice = [](std::string terminal, std::string category) {
        return AgentMessage{AgentMessage::RuntimeNotice{
            std::string(kMessageId), "stopped", {"run-1", terminal, category, "reason_1", {}}}};
    };
    auto checkpoint_with = [](auto change) {
        AgentMessage m = checkpoint_message();
        change(std::get<AgentMessage::ContextCheckpoint>(m.value).checkpoint);
        return m;
    };
    const nlohmann::json object = nlohmann::json::object();
    struct Case {
        AgentMessage message;
        std::string outcome;
    };
    const Case cases[] = {
        {{AgentMessage::User{"q1", "   ", {}}}, "ok"},
        {{AgentMessage::User{"q1", "", {image(1, 1)}}},
         corrupt + "agent user message content is empty"},
        {{AgentMessage::User{"q1", "look", {image(1, 1), image(0, 1)}}},
         corrupt + "image attachment metadata is invalid"},
        {{AgentMessage::User{"m:0123456789abcdef0123", "x", {}}}, id},
        {{AgentMessage::ContinuationControl{"k1", "r1", "q1",
                                            continuation_control_content("r1", "q1")}},
         "ok"},
        {{AgentMessage::ContinuationControl{"k1", "r1", "q1",
                                            continuation_control_content("r1", "q1").substr(1)}},
         corrupt + "agent continuation control content is not canonical"},
        {{AgentMessage::ContinuationControl{"k1", std::string(101, 'r'), "q1", ""}}, id},
        {{AgentMessage::Assistant{std::string(kMessageId), "", {call("c1", "read", object)}}},
         "ok"},
        {{AgentMessage::Assistant{std::string(kMessageId), "", {}}},
         corrupt + "agent assistant message is empty"},
        {{AgentMessage::Assistant{"a1", "answer", {}}}, id},
        {{AgentMessage::Assistant{std::string(kMessageId),
                                  "",
                                  {call("c1", "read", object), call("c1", "grep", object)}}},
         corrupt + "agent assistant message contains invalid tool calls"},
        {{AgentMessage::Assistant{
             std::string(kMessageId), "", {call("c1", "read", nlohmann::json::array())}}},
         corrupt + "agent assistant message contains invalid tool calls"},
        {{AgentMessage::Assistant{
             std::string(kMessageId), "", {call("c1", std::string(257, 'n'), object)}}},
         corrupt + "agent assistant message contains invalid tool calls"},
        {{AgentMessage::Assistant{std::string(kMessageId), "", {call(" \t", "read", object)}}},
         corrupt + "agent assistant message contains invalid tool calls"},
        {notice("cancelled", "runtime"), "ok"},
        {notice("completed", "runtime"), corrupt + "agent runtime notice is invalid"},
        {notice("failed", "run time"), corrupt + "agent runtime notice is invalid"},
        {{AgentMessage::Tool{"c1", "done"}}, "ok"},
        {{AgentMessage::Tool{"c1", ""}}, corrupt + "agent tool message is invalid"},
        {{AgentMessage::Tool{std::string(1025, 'c'), "done"}},
         corrupt + "agent tool message is invalid"},
        {checkpoint_message(), "ok"},
        {checkpoint_message(1), corrupt + "agent context checkpoint metadata is invalid"},
        {checkpoint_with([](models::ContextCheckpointV1& c) { c.checkpoint_id = "c1"; }), id},
        {checkpoint_with([](models::ContextCheckpointV1& c) { c.estimator_revision = " "; }),
         corrupt + "agent context checkpoint metadata is invalid"},
        {checkpoint_with([](models::ContextCheckpointV1& c) {
             c.covered_through_message_id = std::string(129, 'q');
         }),
         corrupt + "agent context checkpoint metadata is invalid"},
        {checkpoint_with(
             [](models::ContextCheckpointV1& c) { c.loss_notes = {std::string(65536, 'n')}; }),
         "session event exceeds the 16777216 byte limit"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(admit_agent_message(c.message)), c.outcome)
            << c.message.to_compact_json();
}

TEST(AgentMessageAdmission, WholeMessageLimitIsInclusive) {
    AgentMessage tool{AgentMessage::Tool{"c1", ""}};
    const std::size_t frame = tool.to_compact_json().size();
    std::get<AgentMessage::Tool>(tool.value).content.assign(kMaxAgentMessageBytes - frame, 'x');
    ASSERT_EQ(tool.to_compact_json().size(), kMaxAgentMessageBytes);
    EXPECT_EQ(outcome(admit_agent_message(tool)), "ok");
    std::get<AgentMessage::Tool>(tool.value).content += 'x';
    EXPECT_EQ(outcome(admit_agent_message(tool)), "session event exceeds the 16777216 byte limit");
}

}  // namespace
}  // namespace kesto::store
