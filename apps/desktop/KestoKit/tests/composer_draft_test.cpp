#include <gtest/gtest.h>

#include "Agent/ComposerDraft.h"

namespace kesto {
namespace {

using nlohmann::json;

ScopeDescriptor fileScope(int n) {
    return {"00000000-0000-0000-0000-" + std::string(12 - std::to_string(n).size(), '0') +
                std::to_string(n),
            ScopeKind::file, "W", "f" + std::to_string(n)};
}

ComposerImageAttachment image() {
    return {{"A1", "image/png", 10, 20, 300, std::string(64, 'a')}, "A1.png"};
}

TEST(ComposerDraftTest, StoredFormLeavesOutDefaults) {
    EXPECT_EQ(ComposerDraft::empty().stored(), (json{{"scopes", json::array()}, {"text", ""}}));
    EXPECT_EQ(ComposerDraft::fromStored(json::object()), ComposerDraft::empty());
    ComposerDraft draft{"Why?", {fileScope(1)}, {image()}, AnswerPreferences::defaults()};
    const auto stored = draft.stored();
    EXPECT_FALSE(stored.contains("answerPreferences"));
    EXPECT_EQ(stored["images"][0].size(), 7u);
    EXPECT_EQ(ComposerDraft::fromStored(stored), draft);
    draft.answerPreferences.verbosity = AnswerVerbosity::detailed;
    EXPECT_EQ(ComposerDraft::fromStored(draft.stored()), draft);
}

TEST(ComposerDraftTest, BadMembersFailTheWholeDraft) {
    const json cases[] = {
        {{"answerPreferences", {{"evidenceDepth", "deep"}}}},
        {{"scopes", {{{"kind", "file"}, {"workspaceID", "W"}}}}},
        {{"images", {{{"attachmentId", "A"}}}}},
        {{"text", 5}},
        {{"scopes", "none"}},
    };
    for (const auto& c : cases) EXPECT_FALSE(ComposerDraft::fromStored(c)) << c.dump();
}

TEST(ComposerDraftTest, UpsertReplacesTheSameContextInPlaceAndStopsAtTheLimit) {
    ComposerDraft draft;
    for (int i = 0; i < 64; ++i) draft.upsertContextScope(fileScope(i));
    const auto full = draft;
    draft.upsertContextScope(fileScope(64));
    EXPECT_EQ(draft, full);
    auto replacement = fileScope(9);
    replacement.id = "11111111-1111-1111-1111-111111111111";
    replacement.revision = JSONValue::integer(4);
    draft.upsertContextScope(replacement);
    EXPECT_EQ(draft.scopes.size(), 64u);
    EXPECT_EQ(draft.scopes[9], replacement);
}

TEST(ComposerDraftTest, SubmissionContentIgnoresPreferences) {
    const ComposerDraft a{"Q", {fileScope(1)}, {}, AnswerPreferences::defaults()};
    auto b = a;
    b.answerPreferences.register_ = AnswerRegister::technical;
    EXPECT_TRUE(a.hasSameSubmissionContent(b));
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.hasGitComparison());
    b.scopes.push_back({"X", ScopeKind::gitComparison, "W"});
    EXPECT_TRUE(b.hasGitComparison());
    EXPECT_FALSE(a.hasSameSubmissionContent(b));
}

TEST(TurnContextTest, IdentityLabelsAndStoredForm) {
    const TurnContext file{ScopeKind::file, "W", "docs/a.md"};
    EXPECT_EQ(file.id(), "file:docs/a.md::");
    const TurnContext selection{ScopeKind::selection, "W", "docs/a.md",
                                SourceRange{{2, 0}, {5, 4}}};
    EXPECT_EQ(selection.id(), "selection:docs/a.md:2:0:5:4");
    EXPECT_EQ(selection.compactRangeLabel(), "L3\u2013L6");
    const TurnContext directory{ScopeKind::directory, "W", "dir/"};
    EXPECT_EQ(directory.shortPath(), "dir");
    const TurnContext slash{ScopeKind::directory, "W", "/"};
    EXPECT_FALSE(slash.shortPath());
    EXPECT_EQ(TurnContext::fromStored(selection.stored()), selection);
    EXPECT_FALSE(TurnContext::fromStored(json{{"type", "set"}, {"workspaceId", "W"}}));
    const TurnContext stringRevision{ScopeKind::gitComparison, "W", std::nullopt, std::nullopt,
                                     JSONValue::string("x")};
    EXPECT_FALSE(stringRevision.gitComparison());
}

TEST(TurnImageAttachmentTest, AllSixMembersAreRequired) {
    const TurnImageAttachment turnImage{"A", "image/jpeg", 1, 2, 3, "ff"};
    EXPECT_EQ(TurnImageAttachment::fromStored(turnImage.stored()), turnImage);
    auto missing = turnImage.stored();
    missing.erase("sha256");
    EXPECT_FALSE(TurnImageAttachment::fromStored(missing));
}

}  // namespace
}  // namespace kesto
