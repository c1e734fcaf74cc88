#include "kesto-models/continuation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesto::models {
namespace {

using nlohmann::json;

ModelRequest turn_request(std::vector<AgentMessage> messages) {
    ModelRequest request;
    request.identity.provider_id = "p";
    request.identity.workspace_id = "w";
    request.identity.session_id = "s";
    request.model = "m";
    request.instructions = "be brief";
    request.max_output_tokens = 500;
    request.messages = std::move(messages);
    return request;
}

AgentMessage user(std::string id) {
    return {AgentMessage::User{std::move(id), "q", {}}};
}
AgentMessage answer(std::string id, std::string content, std::vector<AgentToolCall> calls = {}) {
    return {AgentMessage::Assistant{std::move(id), std::move(content), std::move(calls)}};
}

ModelResult result_of(std::string answer_text, std::vector<ModelToolCall> calls = {},
                      FinishReason reason = FinishReason::Stop) {
    ModelResult result;
    result.answer = std::move(answer_text);
    result.tool_calls = std::move(calls);
    result.finish_reason = reason;
    result.usage.output_tokens = 40;
    return result;
}

const std::vector<json> kItems = {
    {{"type", "thinking"}, {"thinking", "plan"}, {"signature", std::string(400, 's')}},
    {{"type", "text"}, {"text", "done"}}};

TEST(ContinuationTest, TwoTurnsCaptureAcceptAndProject) {
    ProviderContinuation continuation;
    const auto first = turn_request({user("u1")});
    auto projection = continuation.project(first);
    ASSERT_TRUE(projection);
    EXPECT_TRUE(projection->state.replay_blocks.empty());
    ASSERT_TRUE(continuation.capture(first, *projection, result_of("done"), kItems));

    const std::vector<AgentMessage> committed = {user("u1"), answer("a1", "done")};
    ASSERT_TRUE(continuation.accept_committed(committed));
    auto second_messages = committed;
    second_messages.push_back(user("u2"));
    const auto second = turn_request(second_messages);
    auto next = continuation.project(second);
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_EQ(next->state.replay_blocks.size(), 1u);
    EXPECT_EQ(*next->state.replay_blocks.at(1).block, kItems);
    EXPECT_EQ(next->state.replay_blocks.at(1).token_count, 40u);

    // Tokens: one per byte of text; the signature is opaque.
    const auto overhead = next->token_overhead(
        second, [](std::string_view text) { return static_cast<std::uint64_t>(text.size()); });
    const std::string stripped =
        R"([{"thinking":"plan","type":"thinking"},{"text":"done","type":"text"}])";
    EXPECT_EQ(overhead.visible_tokens, stripped.size() - 4);
    EXPECT_EQ(overhead.hidden_tokens, 0u);  // 40 tokens are fewer than the visible ones
}

TEST(ContinuationTest, APendingCandidateMustMatchTheNextMessage) {
    const std::vector<ModelToolCall> calls = {{"c1", "read", {{"path", "a"}}}};
    struct Case {
        const char* name;
        AgentMessage next;
        bool ok;
    };
    const Case cases[] = {
        {"same", answer("a1", "x", {{"c1", "read", {{"path", "a"}}}}), true},
        {"other content", answer("a1", "y", {{"c1", "read", {{"path", "a"}}}}), false},
        {"other id", answer("a1", "x", {{"c2", "read", {{"path", "a"}}}}), false},
        {"other name", answer("a1", "x", {{"c1", "list", {{"path", "a"}}}}), false},
        {"other arguments", answer("a1", "x", {{"c1", "read", {{"path", "b"}}}}), false},
    };
    for (const auto& c : cases) {
        ProviderContinuation continuation;
        const auto first = turn_request({user("u1")});
        auto projection = continuation.project(first);
        ASSERT_TRUE(continuation.capture(first, *projection,
                                         result_of("x", calls, FinishReason::ToolCalls), kItems));
        auto second = continuation.project(
            turn_request({user("u1"), c.next, {AgentMessage::Tool{"c1", "r"}}}));
        EXPECT_EQ(second.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(second.error().message(),
                      "model request history was invalid: provider continuation no longer matches "
                      "the canonical context; an explicit context reset is required");
        }
    }
}

TEST(ContinuationTest, MismatchThenResetAndFreshScopes) {
    ProviderContinuation continuation;
    const auto first = turn_request({user("u1")});
    ASSERT_TRUE(continuation.capture(first, *continuation.project(first), result_of("a"), kItems));
    auto changed = turn_request({user("u1"), answer("a1", "a")});
    changed.instructions = "be thorough";
    EXPECT_FALSE(continuation.project(changed));
    auto tools = turn_request({user("u1"), answer("a1", "a")});
    tools.tools = json::array({1});
    EXPECT_FALSE(continuation.project(tools));
    auto effort = turn_request({user("u1"), answer("a1", "a")});
    effort.reasoning_effort = protocol::ModelReasoningEffort::High;
    EXPECT_FALSE(continuation.project(effort));
    // Back to the configuration the state was captured with.
    EXPECT_TRUE(continuation.project(turn_request({user("u1"), answer("a1", "a")})));

    auto other_model = changed;
    other_model.model = "m2";
    EXPECT_TRUE(continuation.project(other_model));
    auto title = changed;
    title.purpose = ModelRequestPurpose::SessionTitle;
    auto title_projection = continuation.project(title);
    ASSERT_TRUE(title_projection);
    ASSERT_TRUE(continuation.capture(title, *title_projection, result_of("t"), kItems));
    EXPECT_FALSE(continuation.snapshot());  // the agent run's candidate is still pending

    continuation.reset();
    auto fresh = continuation.project(changed);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->state.epoch_resets, 1u);
    EXPECT_TRUE(fresh->state.replay_blocks.empty());
}

TEST(ContinuationTest, NoCandidateFromMalformedOrCutAnswers) {
    for (const auto& result :
         {result_of("a", {}, FinishReason::Length),
          [] {
              auto r = result_of("", {{"c", "n", nullptr}}, FinishReason::ToolCalls);
              r.malformed_tool_calls = 1;
              return r;
          }(),
          result_of("a", {}, FinishReason::Stop)}) {
        ProviderContinuation continuation;
        const auto request = turn_request({user("u1")});
        const bool empty_items = result.finish_reason == FinishReason::Stop;
        ASSERT_TRUE(continuation.capture(request, *continuation.project(request), result,
                                         empty_items ? std::vector<json>{} : kItems));
        EXPECT_TRUE(continuation.snapshot()) << describe(result);
    }
}

TEST(ContinuationTest, SnapshotAndRestore) {
    ProviderContinuation continuation;
    const auto first = turn_request({user("u1")});
    ASSERT_TRUE(
        continuation.capture(first, *continuation.project(first), result_of("done"), kItems));
    EXPECT_FALSE(continuation.snapshot());
    ASSERT_TRUE(continuation.accept_committed({user("u1"), answer("a1", "done")}));
    continuation.reset();
    ASSERT_TRUE(
        continuation.capture(first, *continuation.project(first), result_of("done"), kItems));
    ASSERT_TRUE(continuation.accept_committed({user("u1"), answer("a1", "done")}));
    auto snapshot = continuation.snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->state.epoch_resets, 1u);
    EXPECT_EQ(snapshot->retained_bytes(),
              // Two digests; one block of two items: each member is key + value + 128.
              2 * 32 + 128 + 2 * 32 + ((4 + 8) + (8 + 4) + (9 + 400) + 3 * 128) +
                  ((4 + 4) + (4 + 4) + 2 * 128));

    ProviderContinuation other;
    other.restore(*snapshot);
    auto projected = other.project(turn_request({user("u1"), answer("a1", "done"), user("u2")}));
    ASSERT_TRUE(projected);
    ASSERT_EQ(projected->state.replay_blocks.size(), 1u);
    EXPECT_EQ(projected->state.replay_blocks.begin()->second.block,
              snapshot->state.replay_blocks.at(1).block);
    EXPECT_EQ(projected->state.epoch_resets, 1u);
}

TEST(ContinuationTest, CapturedBlocksUpToTwoMebibytes) {
    for (const auto& [size, ok] :
         {std::pair{kMaxContinuationBlockBytes, true}, {kMaxContinuationBlockBytes + 1, false}}) {
        // ["<text>"] is the block's text.
        const std::vector<json> items = {std::string(size - 4, 'x')};
        ProviderContinuation continuation;
        const auto request = turn_request({user("u1")});
        const auto captured =
            continuation.capture(request, *continuation.project(request), result_of("a"), items);
        EXPECT_EQ(captured.has_value(), ok) << size;
        if (!ok) {
            EXPECT_EQ(captured.error(), ModelError::context_window_exceeded(std::nullopt));
        }
    }
    // The retained memory limit counts the candidate too.
    ProviderContinuation limited;
    limited.set_retained_memory_limit(100);
    const auto request = turn_request({user("u1")});
    const auto captured =
        limited.capture(request, *limited.project(request), result_of("a"), kItems);
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error(), ModelError::context_window_exceeded(std::nullopt));
}

TEST(ContinuationTest, AssistantDigestIgnoresTheMessageId) {
    EXPECT_EQ(agent_message_digest(answer("a1", "x")), agent_message_digest(answer("a2", "x")));
    EXPECT_NE(agent_message_digest(user("u1")), agent_message_digest(user("u2")));
    EXPECT_EQ(agent_message_digest(answer("a1", "x")).size(), 64u);
}

}  // namespace
}  // namespace kesto::models
