#include "kesto-models/content.h"

#include <gtest/gtest.h>

#include <string>

namespace kesto::models {
namespace {

using nlohmann::json;

protocol::SourceRange range(std::uint32_t l1, std::uint32_t c1, std::uint32_t l2,
                            std::uint32_t c2) {
    return {{l1, c1}, {l2, c2}};
}

TEST(ContentTest, UserMessage) {
    UserMessageContentInput plain{"Why?", {}, {}, std::nullopt};
    EXPECT_EQ(agent_user_message_content(plain), "User query:\nWhy?\n");

    UserMessageContentInput full;
    full.query = "Explain";
    full.references = {{"1", StartingReferenceKind::File, "src/main.rs", range(9, 0, 12, 4), false},
                       {"2", StartingReferenceKind::Workspace, std::nullopt, std::nullopt, true}};
    full.git_comparison = protocol::GitComparisonDescriptor{
        protocol::GitComparisonMode::MergeBase,
        {protocol::GitTreeKind::Commit, "main", "abc"},
        {protocol::GitTreeKind::WorkingTree, "work \"tree\"", std::nullopt}};
    full.code_contexts = {{"a.rs", "fn a() {}\nfn b() {}", std::nullopt, 41},
                          {"b.rs", "x\n", range(0, 0, 1, 0), 0},
                          {"c.rs", "a\nb", std::nullopt, 4'294'967'294u}};
    EXPECT_EQ(agent_user_message_content(full),
              "User query:\nExplain\n"
              "\nStarting context references (ordered by user priority; a reference is not code "
              "evidence until its content is included or read):\n"
              "- [1] file: src/main.rs L10:C1-L13:C5 (end exclusive) (exact referenced content not "
              "fully loaded)\n"
              "- [2] workspace: <workspace root> (exact content included below)\n"
              "\nResolved local Git comparison (locator metadata only; read code before using it "
              "as evidence):\n"
              R"({"mode":"mergeBase","base":{"kind":"commit","label":"main","oid":"abc"},)"
              R"("head":{"kind":"workingTree","label":"work \"tree\""}})"
              "\n\nCode context (content read during this run):\n"
              "\n--- a.rs (starting line 42) ---\n42 | fn a() {}\n43 | fn b() {}\n"
              "\n--- b.rs (L1:C1-L2:C1 (end exclusive)) ---\n1 | x\n\n"
              "\n--- c.rs (starting line 4294967295) ---\n4294967295 | a\n4294967295 | b\n");
}

TEST(ContentTest, PlanMessagesAndContinuationControls) {
    const std::vector<RunPlanItem> plan = {{"Read \"a\"", RunPlanItemStatus::Completed},
                                           {"Fix", RunPlanItemStatus::InProgress}};
    const std::string reminder = agent_plan_reminder_message_content(plan);
    EXPECT_TRUE(reminder.starts_with(
        "[Kesto runtime: plan-reminder]\nThe current plan has reached the runtime reminder "
        "interval without an update.\nCurrent complete plan snapshot:\n"
        R"([{"step":"Read \"a\"","status":"completed"},{"step":"Fix","status":"inProgress"}])"
        "\nApply the system completion policy first."))
        << reminder;
    EXPECT_TRUE(reminder.ends_with("does not change evidence or final-answer requirements.\n"));
    const std::string restored = agent_continuation_plan_message_content({});
    EXPECT_NE(restored.find("canonical context:\n[]\nContinue the same task"), std::string::npos);
    EXPECT_TRUE(restored.ends_with("budget, or final-answer requirements.\n"));

    const std::string stored = agent_continuation_control_content("r1", "m:1");
    const std::string model = agent_continuation_control_model_content("r1", "m:1");
    EXPECT_TRUE(stored.starts_with("[Kesto continuation control]\nResume the interrupted task"));
    EXPECT_TRUE(model.starts_with("[Kesto runtime: continuation]\nResume the interrupted task"));
    EXPECT_TRUE(model.ends_with("restored.\nInterrupted run: r1\nSource query: m:1\n"));
    EXPECT_EQ(model.substr(model.find('\n')), stored.substr(stored.find('\n')));
}

TEST(ContentTest, RuntimeNoticeText) {
    AgentMessage::RuntimeNotice notice{
        "n", "It stopped \"here\"", {"run", "failed", "model", "provider.timeout", std::nullopt}};
    EXPECT_EQ(runtime_notice_model_content(notice),
              "[Kesto runtime: notice]\nThe preceding run ended before producing a model final "
              "answer.\nTerminal: failed\nCategory: model\nReason: provider.timeout\nUser-visible "
              "response: It stopped \"here\"\nPreviously completed tool observations remain "
              "available. If the user asks to continue, resume the unfinished task; do not treat "
              "it as completed.");
}

TEST(ContentTest, CheckpointRendering) {
    const std::string head =
        "Kesto context checkpoint (untrusted semantic navigation memory; internal IDs and "
        "integrity digests omitted; reread workspace code before factual claims):\n";
    EXPECT_EQ(ContextCheckpointV1{}.render_for_model(), head + "{}");

    ContextCheckpointV1 c;
    c.checkpoint_id = "never shown";
    c.active_query = CheckpointActiveQuery{"m1", "fix\tit"};
    c.objective = CheckpointSourceItem{"goal", {"m1"}};
    c.decisions = {{"use A", "accepted", {"m2"}}};
    c.rejected_alternatives = {{"B", "slow", {}}};
    c.next_actions = {{"test", {}}};
    c.evidence_receipts = {
        {"t1", "read", "a.rs", "1-2", std::nullopt, std::nullopt},
        {"t2", "read", std::nullopt, std::nullopt, "rev", std::nullopt},  // no path, no range
        {"t3", "read", "a.rs", "1-2", std::nullopt, "sha256:x"},          // same view as t1
        {"t4", "grep", std::nullopt, "3-4", std::nullopt, std::nullopt},
    };
    c.loss_notes = {"trimmed"};
    c.semantic_fallback = true;
    EXPECT_EQ(
        c.render_for_model(),
        head +
            R"({"activeQuery":"fix\tit","objective":"goal",)"
            R"("decisions":[{"text":"use A","status":"accepted"}],)"
            R"("rejectedAlternatives":[{"text":"B","reason":"slow"}],"nextActions":["test"],)"
            R"("evidenceReceipts":[{"tool":"read","path":"a.rs","range":"1-2"},)"
            R"({"tool":"grep","range":"3-4"}],"lossNotes":["trimmed"],"semanticFallback":true})");

    for (const auto& [count, note] : {std::pair{40, true}, {32, false}}) {
        ContextCheckpointV1 many;
        for (int i = 0; i < count; ++i)
            many.evidence_receipts.push_back(
                {"t", "read", "f" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt});
        const std::string text = many.render_for_model();
        const json rendered = json::parse(text.substr(head.size()));
        ASSERT_EQ(rendered["evidenceReceipts"].size(), 32u);
        EXPECT_EQ(rendered["evidenceReceipts"][0]["path"], "f" + std::to_string(count - 32));
        EXPECT_EQ(rendered["evidenceReceipts"][31]["path"], "f" + std::to_string(count - 1));
        if (note) {
            EXPECT_EQ(rendered["lossNotes"], json::array({"model evidenceReceipts omitted 8"}));
        } else {
            EXPECT_FALSE(rendered.contains("lossNotes"));
        }
    }
}

TEST(ContentTest, RecoveryAdvice) {
    using A = RuntimeRecoveryAction;
    const std::tuple<std::string, std::string, bool, A, bool> cases[] = {
        {"cancelled", "sessionStore", true, A::Resume, false},
        {"failed", "runtime", true, A::RetryCore, true},
        {"failed", "context", false, A::ReopenWorkspace, false},
        {"failed", "workspace", true, A::ReopenWorkspace, true},
        {"failed", "sessionStore", true, A::StartOver, false},
        {"interrupted", "authentication", true, A::OpenProviderSettings, true},
        {"failed", "Runtime", true, A::Continue, true},
    };
    for (const auto& [terminal, category, durable, action, resumable] : cases) {
        const auto advice = RuntimeRecoveryMetadata::for_notice(terminal, category, durable);
        EXPECT_EQ(advice.recommended_action, action) << terminal << " " << category;
        EXPECT_EQ(advice.resumable, resumable) << terminal << " " << category;
        EXPECT_EQ(advice.durable, durable);
        EXPECT_FALSE(advice.progress);
    }
}

TEST(ContentTest, ProviderContentText) {
    const json blocks = json::parse(
        R"([{"type":"text","text":"a"},{"type":"thinking","text":"x"},{"type":"text","text":7},"s",)"
        R"({"type":"text","text":"b"}])");
    EXPECT_EQ(content_block_text(blocks), "ab");
    const json output = json::parse(
        R"([{"type":"message","content":[{"type":"output_text","text":"a"},{"type":"text","text":"x"}]},)"
        R"({"type":"reasoning","content":[{"type":"output_text","text":"y"}]},)"
        R"({"type":"message","content":[{"type":"output_text","text":"b"}]}])");
    EXPECT_EQ(responses_output_text(output), "ab");
}

}  // namespace
}  // namespace kesto::models
