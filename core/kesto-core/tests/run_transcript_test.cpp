#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "kesto-core/run/message_id.h"
#include "kesto-core/run/run_transcript.h"
#include "kesto-core/tools/model_view.h"

namespace kesto::core {
namespace {

using models::AgentMessage;
using Messages = std::vector<AgentMessage>;

AgentMessage transcript_user(std::string id, std::string text = "q") {
    return {AgentMessage::User{std::move(id), std::move(text), {}}};
}

AgentMessage checkpoint(std::string id) {
    models::ContextCheckpointV1 c;
    c.checkpoint_id = std::move(id);
    return {AgentMessage::ContextCheckpoint{c}};
}

std::vector<std::string> ids(const Messages& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(run_transcript::message_key(m).text);
    return out;
}

RuntimeInstruction instruction(const char* id, const Messages& so_far,
                               InstructionKind kind = InstructionKind::RunDate) {
    return RuntimeInstruction::create(kind, id, std::string("text of ") + id, so_far);
}

TranscriptTurn turn(const char* call_id, const char* tool = "workspace_read") {
    return {"answer",
            {{call_id, tool, nlohmann::json{{"path", "a.cpp"}}}},
            {{call_id, tool, nlohmann::json{{"ok", true}, {"value", {{"n", 1}}}}}}};
}

TEST(MessageId, DerivesFromDomainKeyAndNumber) {
    struct Case {
        const char* domain;
        std::string key;
        std::uint64_t number;
        const char* id;
    };
    for (const Case& c :
         {Case{"replay-step", "run_1", 0, "m:fa7345906b9ee0722e44"},
          Case{"replay-step", "run_1", 3, "m:dfe546bb4b3eb2ac656f"},
          Case{"skill-instruction", std::string("run_1\0call_9", 12), 0, "m:685fcd43e8a580ae9195"},
          Case{"finalization", "r", UINT64_MAX, "m:4641f48374ab53dd4f3d"}}) {
        EXPECT_EQ(message_id::derive(c.domain, c.key, c.number), c.id);
    }
}

TEST(RunTranscript, CanonicalMessagesReplayTurnsAfterTheBase) {
    auto transcript = RunTranscript::with_inherited({});
    const Messages base = {transcript_user("u1")};
    EXPECT_EQ(transcript.canonical_messages(base, "run_1"), base);
    EXPECT_EQ(transcript.render(base), base);

    transcript.append_turn(turn("c1"));
    const Messages canonical = transcript.canonical_messages(base, "run_1");
    ASSERT_EQ(canonical.size(), 3u);
    const auto& assistant = std::get<AgentMessage::Assistant>(canonical[1].value);
    EXPECT_EQ(assistant.message_id, "m:fa7345906b9ee0722e44");
    EXPECT_EQ(assistant.tool_calls.at(0).call_id, "c1");
    EXPECT_EQ(std::get<AgentMessage::Tool>(canonical[2].value).content,
              R"({"ok":true,"value":{"n":1}})");

    // Folding three turns away continues the numbering at 3.
    transcript.append_turn(turn("c2"));
    transcript.append_turn(turn("c3"));
    const Messages before = transcript.canonical_messages(base, "run_1");
    const Messages rebased = {checkpoint("cp1"), transcript_user("u1")};
    transcript.rebase(before, rebased);
    EXPECT_EQ(transcript.replay_offset(), 3u);
    transcript.append_turn(turn("c4"));
    EXPECT_EQ(ids(transcript.canonical_messages(rebased, "run_1")),
              (std::vector<std::string>{"cp1", "u1", "m:dfe546bb4b3eb2ac656f", "c4"}));
}

TEST(RunTranscript, InstructionsRenderAfterTheirAnchorsInheritedFirst) {
    const Messages base = {transcript_user("u1"), transcript_user("u2")};
    auto transcript = RunTranscript::with_inherited(
        {instruction("boundary", {}), instruction("inherited-date", {transcript_user("u1")})});
    transcript.append_instructions(
        {instruction("date", {transcript_user("u1")}),
         instruction("skill", {transcript_user("u1")}),
         instruction("date", {transcript_user("u1"), transcript_user("u2")}),
         instruction("inherited-date", base)});
    // A second "date" is dropped; the inherited id may still be appended once.
    EXPECT_EQ(transcript.appended().size(), 3u);
    EXPECT_EQ(ids(transcript.render(base)),
              (std::vector<std::string>{"boundary", "u1", "inherited-date", "date", "skill", "u2",
                                        "inherited-date"}));
}

TEST(RunTranscript, RebaseMovesLostAnchorsToTheCheckpoint) {
    const Messages previous = {transcript_user("u1"), transcript_user("u2"), transcript_user("u3")};
    auto transcript = RunTranscript::with_inherited({instruction("kept", {transcript_user("u1")})});
    transcript.append_instructions({instruction("early", {}),
                                    instruction("lost", {transcript_user("u2")}),
                                    instruction("stays", previous)});
    const Messages rebased = {checkpoint("cp"), transcript_user("u3")};
    const Messages preview = transcript.render_rebased(previous, rebased);
    EXPECT_EQ(ids(preview),
              (std::vector<std::string>{"cp", "kept", "early", "lost", "u3", "stays"}));
    transcript.rebase(previous, rebased);
    EXPECT_EQ(transcript.render(rebased), preview);
    EXPECT_EQ(transcript.inherited().size(), 1u);
    EXPECT_EQ(transcript.appended().size(), 3u);

    // Without a checkpoint first, lost anchors render before all messages.
    auto plain = RunTranscript::with_inherited({instruction("lost", {transcript_user("u2")})});
    EXPECT_EQ(ids(plain.render_rebased(previous, {transcript_user("u3")})),
              (std::vector<std::string>{"lost", "u3"}));
}

TEST(RunTranscript, ToolResultsAreRenderedOncePerContent) {
    auto transcript = RunTranscript::with_inherited({});
    transcript.append_turn(turn("c1"));
    transcript.append_turn(turn("c2", "not_a_catalog_tool"));
    Messages canonical = transcript.canonical_messages({transcript_user("u1")}, "r");
    EXPECT_EQ(transcript.render(canonical), canonical);
    EXPECT_EQ(transcript.renderings(), 1u) << "only catalogue tools are rendered";
    transcript.render(canonical);
    EXPECT_EQ(transcript.renderings(), 1u);
    std::get<AgentMessage::Tool>(canonical[2].value).content = R"({"ok":false})";
    transcript.render(canonical);
    EXPECT_EQ(transcript.renderings(), 2u);
}

// The rendering spelled out plainly: unanchored instructions first, every other one after the
// first message with its anchor's key, catalog tool results in their model view.
Messages plain_render(const RunTranscript& transcript, const Messages& canonical) {
    std::vector<const RuntimeInstruction*> pending;
    for (const auto& i : transcript.inherited()) pending.push_back(&i);
    for (const auto& i : transcript.appended()) pending.push_back(&i);
    Messages out;
    const auto place = [&](const std::optional<MessageKey>& key) {
        std::vector<const RuntimeInstruction*> rest;
        for (const auto* i : pending) {
            if (i->anchor == key) {
                out.push_back(i->message);
            } else {
                rest.push_back(i);
            }
        }
        pending = std::move(rest);
    };
    place(std::nullopt);
    std::map<std::string, ToolId> tools;
    for (const auto& message : canonical) {
        AgentMessage copy = message;
        if (const auto* assistant = std::get_if<AgentMessage::Assistant>(&copy.value)) {
            for (const auto& call : assistant->tool_calls) {
                if (const auto policy = tool_catalog::tool_policy(call.name)) {
                    tools[call.call_id] = policy->id;
                }
            }
        } else if (auto* tool = std::get_if<AgentMessage::Tool>(&copy.value)) {
            const auto known = tools.find(tool->call_id);
            if (known != tools.end()) {
                if (auto text =
                        model_view::compact_tool_result(known->second, tool->content, false))
                    tool->content = std::move(*text);
            }
        }
        out.push_back(std::move(copy));
        place(run_transcript::message_key(message));
    }
    EXPECT_TRUE(pending.empty());
    return out;
}

TEST(RunTranscript, RenderingARunMatchesRenderingItsCanonicalMessagesOverAnyStorage) {
    const nlohmann::json git = {{"ok", true},
                                {"value", {{"exitCode", 0}, {"bytes", 3}, {"stdout", "ok\n"}}}};
    const auto call = [](const char* id, const char* tool) {
        return models::AgentToolCall{id, tool, nlohmann::json{{"arguments", {"status"}}}};
    };
    const auto git_turn = [&](const char* id) {
        return TranscriptTurn{"looking", {call(id, "workspace_git")}, {{id, "workspace_git", git}}};
    };
    const Messages base = {
        checkpoint("cp"),
        transcript_user("u1"),
        {AgentMessage::Assistant{"a1", "", {call("h1", "workspace_git"), call("h2", "other")}}},
        {AgentMessage::Tool{"h1", git.dump()}},
        {AgentMessage::Tool{"h2", git.dump()}},
        {AgentMessage::ContinuationControl{"cc1", "r0", "u1", "continue"}},
        {AgentMessage::RuntimeNotice{"n1", "notice", {}}},
        transcript_user("u2"),
    };
    const std::string run_id = "run_1";

    // Each step changes the transcript; the checks run after every one of them.
    struct Step {
        const char* name;
        std::function<void(RunTranscript&, Messages&)> change;
    };
    const auto canonical_of = [&](const RunTranscript& t, const Messages& b) {
        return t.canonical_messages(b, run_id);
    };
    const std::vector<Step> steps = {
        {"no instructions", [](RunTranscript&, Messages&) {}},
        {"an instruction at every kind of anchor",
         [&](RunTranscript& t, Messages& b) {
             t.append_instructions(
                 {instruction("first", {}), instruction("at-cp", {b[0]}),
                  instruction("at-user", {b[1]}), instruction("at-assistant", {b[2]}),
                  instruction("at-call", {b[3]}), instruction("at-other-call", {b[4]}),
                  instruction("at-control", {b[5]}), instruction("at-notice", {b[6]}),
                  instruction("at-user-again", {b[1]}), instruction("at-last", b)});
         }},
        {"a turn with a catalog result",
         [&](RunTranscript& t, Messages&) { t.append_turn(git_turn("c1")); }},
        {"a turn without results",
         [&](RunTranscript& t, Messages& b) {
             t.append_turn({"thinking", {}, {}});
             t.append_instructions(
                 {RuntimeInstruction::create(InstructionKind::PlanReminder, "after-step", "text",
                                             t.last_canonical_key(b, run_id))});
         }},
        {"a turn with an unknown tool and an instruction after its result",
         [&](RunTranscript& t, Messages& b) {
             t.append_turn({"", {call("c2", "other")}, {{"c2", "other", git}}});
             t.append_instructions({instruction("after-c2", canonical_of(t, b))});
         }},
        {"a rebase onto a checkpoint",
         [&](RunTranscript& t, Messages& b) {
             const Messages previous = canonical_of(t, b);
             const Messages rebased = {checkpoint("cp2"), b[7]};
             t.rebase(previous, rebased);
             b = rebased;
         }},
        {"a turn after the rebase",
         [&](RunTranscript& t, Messages&) { t.append_turn(git_turn("c3")); }},
        {"finalization",
         [&](RunTranscript& t, Messages& b) {
             t.append_instructions(
                 {instruction("final", canonical_of(t, b), InstructionKind::Finalization)});
         }},
    };

    auto transcript = RunTranscript::with_inherited(
        {instruction("inherited-first", {}), instruction("inherited-at-user", {base[1]})});
    Messages current_base = base;
    Messages previous;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(transcript, current_base);
        const Messages canonical = canonical_of(transcript, current_base);
        const Messages expected = plain_render(transcript, canonical);
        EXPECT_EQ(transcript.render(canonical), expected);
        EXPECT_EQ(transcript.last_canonical_key(current_base, run_id),
                  canonical.empty() ? std::nullopt
                                    : std::optional(run_transcript::message_key(canonical.back())));

        Messages shifted = previous;
        shifted.insert(shifted.begin(), transcript_user("stale"));
        Messages altered = previous;
        for (auto& message : altered) {
            if (auto* tool = std::get_if<AgentMessage::Tool>(&message.value))
                tool->content = "replaced";
        }
        Messages longer = expected;
        longer.push_back(transcript_user("extra"));
        for (Messages storage : {Messages{}, previous, shifted, altered, longer}) {
            transcript.render_run(current_base, run_id, storage);
            EXPECT_EQ(storage, expected);
        }
        previous = expected;
    }
}

TEST(RunTranscript, AnchorsTranslateToTheStoredConversationByKeyOrContent) {
    auto transcript = RunTranscript::with_inherited({instruction("boundary", {})});
    transcript.append_turn(turn("c1"));
    const Messages base = {transcript_user("u1")};
    const Messages canonical = transcript.canonical_messages(base, "run_1");
    transcript.append_instructions({instruction("after-step", {canonical[0], canonical[1]}),
                                    instruction("after-query", base)});
    // The stored session holds the same assistant turn under another id.
    Messages stored = {
        transcript_user("u0"),
        transcript_user("u1"),
        {AgentMessage::Assistant{"stored-a1", "answer", transcript.turns()[0].tool_calls}},
        canonical[2]};
    const auto translated =
        run_transcript::translate_instruction_anchors(transcript, canonical, stored);
    ASSERT_TRUE(translated.has_value());
    ASSERT_EQ(translated->size(), 3u);
    EXPECT_FALSE((*translated)[0].anchor.has_value());
    EXPECT_EQ((*translated)[1].anchor->text, "stored-a1");
    EXPECT_EQ((*translated)[2].anchor->text, "u1");

    stored.erase(stored.begin() + 2);
    EXPECT_FALSE(
        run_transcript::translate_instruction_anchors(transcript, canonical, stored).has_value());
}

TEST(RunTranscript, FinalizationCompactionNeedsAToolCallingTurn) {
    Messages only_users = {transcript_user("u1"), {AgentMessage::Tool{"c1", "{}"}}};
    EXPECT_EQ(run_transcript::compact_finalization_results(only_users, only_users), 0u);
}

}  // namespace
}  // namespace kesto::core
