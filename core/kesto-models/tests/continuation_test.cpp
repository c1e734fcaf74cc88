#include "kesto-models/continuation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kesto-models/anthropic.h"
#include "kesto-models/openai_responses.h"
#include "kesto-models/tests/support/agent_message_samples.h"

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

// A projection's committed digests, in hexadecimal for readable failures.
std::vector<std::string> digests_of(
    const support::Expected<ContinuationProjection, ModelError>& projected) {
    EXPECT_TRUE(projected);
    std::vector<std::string> out;
    if (!projected) return out;
    for (const auto& digest : projected->state.committed_digests) {
        std::string hex;
        for (const std::uint8_t byte : digest) {
            hex += "0123456789abcdef"[byte >> 4];
            hex += "0123456789abcdef"[byte & 0xF];
        }
        out.push_back(std::move(hex));
    }
    return out;
}

// The digests a projection gives after the memo saw other messages, against those of a
// continuation that never saw any.
std::vector<std::string> digests_after(const std::vector<AgentMessage>& seen,
                                       const std::vector<AgentMessage>& now) {
    ProviderContinuation warm;
    EXPECT_TRUE(warm.project(turn_request(seen)));
    return digests_of(warm.project(turn_request(now)));
}

std::vector<std::string> fresh_digests(const std::vector<AgentMessage>& messages) {
    return digests_of(ProviderContinuation().project(turn_request(messages)));
}

TEST(ContinuationTest, RememberedDigestsFollowEveryChangeOfTheMessages) {
    const json arguments = {{"items", {{{"path", "a.cpp"}, {"range", {1, 2.5, -0.0}}}}},
                            {"limit", 1},
                            {"deep", {{"level", {{"flag", true}, {"note", nullptr}}}}}};
    RuntimeNoticeMetadata notice;
    notice.run_id = "r1";
    notice.terminal = "cancelled";
    notice.category = "user";
    notice.reason = "stopped";
    const std::vector<AgentMessage> base = {
        user("u1"),
        answer("a1", "", {{"c1", "read", arguments}}),
        {AgentMessage::Tool{"c1", "int main() { return \"1\"; }"}},
        {AgentMessage::RuntimeNotice{"n1", "stopped", notice}},
        answer("a2", "done"),
    };
    using Change = std::function<void(std::vector<AgentMessage>&)>;
    const auto edit_arguments = [](std::function<void(json&)> edit) -> Change {
        return [edit](std::vector<AgentMessage>& m) {
            edit(std::get<AgentMessage::Assistant>(m[1].value).tool_calls[0].arguments);
        };
    };
    struct Case {
        const char* name;
        Change change;
        bool same_text;  // the messages are written as before
    };
    const Case cases[] = {
        {"nothing", [](auto&) {}, true},
        {"a tool result", [](auto& m) { std::get<AgentMessage::Tool>(m[2].value).content += " "; },
         false},
        {"a deep string", edit_arguments([](json& a) { a["items"][0]["path"] = "b.cpp"; }), false},
        {"a deep null to false",
         edit_arguments([](json& a) { a["deep"]["level"]["note"] = false; }), false},
        {"an integer to the same float", edit_arguments([](json& a) { a["limit"] = 1.0; }), false},
        {"a float to the same integer",
         edit_arguments([](json& a) { a["items"][0]["range"][0] = 1.0; }), false},
        {"negative zero to zero", edit_arguments([](json& a) { a["items"][0]["range"][2] = 0.0; }),
         false},
        {"a signed integer held unsigned",
         edit_arguments([](json& a) { a["limit"] = std::uint64_t{1}; }), true},
        {"array elements reordered", edit_arguments([](json& a) {
             auto& range = a["items"][0]["range"];
             std::swap(range[0], range[1]);
         }),
         false},
        {"a member added deep", edit_arguments([](json& a) { a["deep"]["level"]["extra"] = 0; }),
         false},
        {"the assistant's message id",
         [](auto& m) { std::get<AgentMessage::Assistant>(m[1].value).message_id = "a9"; }, true},
        {"a notice's reason",
         [](auto& m) { std::get<AgentMessage::RuntimeNotice>(m[3].value).notice.reason = "x"; },
         false},
        {"a message removed", [](auto& m) { m.erase(m.begin() + 2); }, false},
        {"a message added", [](auto& m) { m.push_back(user("u2")); }, false},
        {"a message replaced by one of another role", [](auto& m) { m[4] = user("a2"); }, false},
    };
    for (const auto& c : cases) {
        auto changed = base;
        c.change(changed);
        const auto fresh = fresh_digests(changed);
        EXPECT_EQ(digests_after(base, changed), fresh) << c.name;
        // And back again.
        EXPECT_EQ(digests_after(changed, base), fresh_digests(base)) << c.name;
        EXPECT_EQ(fresh == fresh_digests(base), c.same_text) << c.name;
    }
}

TEST(ContinuationTest, RememberedDigestsMatchFreshOnesOverRandomChanges) {
    testing::AgentMessageSamples samples(18);
    ProviderContinuation warm;
    std::vector<AgentMessage> messages;
    for (int i = 0; i < 12; ++i) messages.push_back(samples.message());
    for (int round = 0; round < 300; ++round) {
        const std::size_t at = samples.below(messages.size());
        switch (samples.below(4)) {
            case 0:
                messages[at] = samples.message();
                break;
            case 1:
                messages.push_back(samples.message(3));
                break;
            case 2:
                if (messages.size() > 1) messages.pop_back();
                break;
            default:
                if (auto* a = std::get_if<AgentMessage::Assistant>(&messages[at].value);
                    a != nullptr && !a->tool_calls.empty())
                    a->tool_calls.back().arguments = samples.value();
        }
        ASSERT_EQ(digests_of(warm.project(turn_request(messages))), fresh_digests(messages))
            << round;
    }
}

TEST(ContinuationTest, ConfigurationChangesAreSeenAsAFreshDigestSeesThem) {
    const json tool_a = {{"type", "function"},
                         {"function", {{"name", "a"}, {"parameters", {{"maxItems", 1}}}}}};
    const json tool_b = {{"type", "function"},
                         {"function", {{"name", "b"}, {"parameters", json::object()}}}};
    struct Case {
        const char* name;
        json tools;
        bool matches;
    };
    json float_limit = tool_a;
    float_limit["function"]["parameters"]["maxItems"] = 1.0;
    json unsigned_limit = tool_a;
    unsigned_limit["function"]["parameters"]["maxItems"] = std::uint64_t{1};
    const Case cases[] = {
        {"the same tools", json::array({tool_a, tool_b}), true},
        {"reordered", json::array({tool_b, tool_a}), false},
        {"an integer turned float", json::array({float_limit, tool_b}), false},
        {"an integer held unsigned", json::array({unsigned_limit, tool_b}), true},
        {"one left out", json::array({tool_a}), false},
    };
    for (const auto& c : cases) {
        ProviderContinuation continuation;
        auto first = turn_request({user("u1")});
        first.tools = json::array({tool_a, tool_b});
        ASSERT_TRUE(
            continuation.capture(first, *continuation.project(first), result_of("a"), kItems));
        auto next = turn_request({user("u1"), answer("a1", "a")});
        next.tools = c.tools;
        const auto fresh = ProviderContinuation().project(next);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->state.configuration_digest ==
                      continuation.project(first)->state.configuration_digest,
                  c.matches)
            << c.name;
        EXPECT_EQ(continuation.project(next).has_value(), c.matches) << c.name;
    }
}

TEST(ContinuationTest, ACapturedBlockIsSentAndCountedAsItsItemsWouldBe) {
    const std::vector<json> tool_use = {
        {{"type", "tool_use"}, {"id", "c1"}, {"name", "read"}, {"input", {{"path", "a\"b"}}}}};
    for (const auto& items : {kItems, tool_use}) {
        ProviderContinuation continuation;
        const auto first = turn_request({user("u1")});
        const std::vector<ModelToolCall> calls = {{"c1", "read", {{"path", "a\"b"}}}};
        ASSERT_TRUE(continuation.capture(first, *continuation.project(first),
                                         result_of("x", calls, FinishReason::ToolCalls), items));
        const auto next = turn_request({user("u1"),
                                        answer("a1", "x", {{"c1", "read", {{"path", "a\"b"}}}}),
                                        {AgentMessage::Tool{"c1", "r"}}});
        auto projected = continuation.project(next);
        ASSERT_TRUE(projected);
        ASSERT_TRUE(projected->state.replay_blocks.at(1).text);
        auto unknown = *projected;
        unknown.state.replay_blocks.at(1).text = nullptr;
        EXPECT_EQ(anthropic_request_body_text(next, *projected),
                  anthropic_request_body_text(next, unknown));
        EXPECT_EQ(openai_responses_request_body_text(next, *projected),
                  openai_responses_request_body_text(next, unknown));
        std::vector<std::string> counted;
        std::vector<std::string> counted_unknown;
        const auto size_of = [](std::vector<std::string>& seen) {
            return [&seen](std::string_view text) {
                seen.emplace_back(text);
                return static_cast<std::uint64_t>(text.size());
            };
        };
        const auto overhead = projected->token_overhead(next, size_of(counted));
        const auto overhead_unknown = unknown.token_overhead(next, size_of(counted_unknown));
        EXPECT_EQ(counted, counted_unknown);
        EXPECT_EQ(overhead.visible_tokens, overhead_unknown.visible_tokens);
        EXPECT_EQ(overhead.hidden_tokens, overhead_unknown.hidden_tokens);
    }
}

}  // namespace
}  // namespace kesto::models
