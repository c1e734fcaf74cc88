// The run's collected evidence: applying effects, the span selection for model requests, the
// snapshot's checks and the read coverage an edit needs.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-core/tools/evidence.h"

namespace kesto::core {
namespace {

using nlohmann::json;

const std::string kEvidenceRevision = "sha256:" + std::string(64, 'a');

DocumentRead document(std::string path, std::string text, TextRange range,
                      std::string revision = kEvidenceRevision) {
    DocumentRead read;
    read.path = std::move(path);
    read.text = std::move(text);
    read.revision_kind = "contentHash";
    read.revision_value = std::move(revision);
    read.range = range;
    return read;
}

ContextItem evidence_item(std::size_t ordinal, ContextItemKind kind,
                          std::optional<std::string> path,
                          std::optional<json> revision = std::nullopt) {
    ContextItem out;
    out.id = "context_" + std::to_string(ordinal + 1);
    out.kind = kind;
    out.path = std::move(path);
    out.revision = std::move(revision);
    out.ordinal = ordinal;
    return out;
}

TEST(Evidence, RepeatedReadsAndMutationsOfAPath) {
    CollectedContext context;
    ToolContextEffects first;
    first.record_document(document("a.txt", "old", {0, 0, 10, 0}), false, false, std::nullopt);
    first.record_document(document("b.txt", "bee", {0, 0, 1, 0}), true, false, std::nullopt);
    context.apply_tool_effects("ws", first);
    ToolContextEffects again;
    again.record_document(document("a.txt", "new", {0, 0, 10, 0}), true, false, std::nullopt);
    context.apply_tool_effects("ws", again);
    ASSERT_EQ(context.spans().size(), 2u);
    EXPECT_EQ(context.spans()[0].text, "new");
    EXPECT_EQ(context.documents().size(), 2u);
    EXPECT_TRUE(context.documents()[0].complete);
    EXPECT_EQ(context.distinct_documents(), 2u);
    EXPECT_EQ(context.repeated_reads(), 1u);

    ToolContextEffects edit;
    edit.record_mutation("a.txt", 12);
    context.apply_tool_effects("ws", edit);
    ASSERT_EQ(context.spans().size(), 1u);
    EXPECT_EQ(context.spans()[0].path, "b.txt");
    ASSERT_EQ(context.documents().size(), 1u);
    EXPECT_EQ(context.documents()[0].path, "b.txt");
    EXPECT_TRUE(context.changed_paths().contains("a.txt"));
    const auto snapshot = context.snapshot();
    EXPECT_EQ(snapshot.generated_bytes, 12u);
    EXPECT_EQ(snapshot.mutation_count, 1u);
}

TEST(Evidence, SpanSelectionPrefersPinnedReads) {
    struct Case {
        int pinned;
        int others;
        std::vector<std::string> chosen;
        std::size_t left_out;
    };
    const Case cases[] = {
        {3, 10, {"p0", "p1", "p2", "o9", "o8", "o7", "o6", "o5"}, 5},
        {9, 2, {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"}, 2},
    };
    for (const auto& c : cases) {
        CollectedContext context;
        // Pinned reads arrive in reverse ordinal order; the selection sorts them back.
        for (int i = c.pinned - 1; i >= 0; --i) {
            context.record_document("ws", document("p" + std::to_string(i), "t", {0, 0, 1, 0}),
                                    true, true, static_cast<std::uint64_t>(i));
        }
        for (int i = 0; i < c.others; ++i) {
            context.record_document("ws", document("o" + std::to_string(i), "t", {0, 0, 1, 0}),
                                    true, false, std::nullopt);
        }
        const auto [spans, left_out] = context.select_read_spans();
        std::vector<std::string> paths;
        for (const auto& span : spans) paths.push_back(span.path);
        EXPECT_EQ(paths, c.chosen);
        EXPECT_EQ(left_out, c.left_out);
    }
}

TEST(Evidence, MutationBudget) {
    ToolContextSnapshot snapshot;
    for (int i = 0; i < 20; ++i) snapshot.changed_paths.insert("p" + std::to_string(i));
    snapshot.mutation_count = 31;
    snapshot.generated_bytes = 2'097'000;
    EXPECT_TRUE(snapshot.mutation_budget_allows("p3", 152));
    EXPECT_FALSE(snapshot.mutation_budget_allows("p3", 153));
    EXPECT_FALSE(snapshot.mutation_budget_allows("p20", 1));  // a 21st distinct path
    EXPECT_FALSE(snapshot.mutation_budget_allows("p3", UINT64_MAX));
    snapshot.mutation_count = 32;
    EXPECT_FALSE(snapshot.mutation_budget_allows("p3", 0));
}

TEST(Evidence, PinnedRevisions) {
    const json r1 = {{"kind", "bufferRevision"}, {"value", 3}};
    const json r1_float = {{"kind", "bufferRevision"}, {"value", 3.0}};
    const json r2 = {{"kind", "bufferRevision"}, {"value", 4}};
    ToolContextSnapshot snapshot;
    EXPECT_TRUE(snapshot.path_revision_matches("a.txt", r2));  // no items at all
    snapshot.items = {evidence_item(0, ContextItemKind::File, "a.txt", r1),
                      evidence_item(1, ContextItemKind::Directory, "src", r1),
                      evidence_item(2, ContextItemKind::File, "free.txt")};
    EXPECT_TRUE(snapshot.path_revision_matches("a.txt", r1));
    EXPECT_TRUE(snapshot.path_revision_matches("a.txt", r1_float));
    EXPECT_FALSE(snapshot.path_revision_matches("a.txt", r2));
    EXPECT_FALSE(snapshot.path_revision_matches("src/deep/x.cpp", r2));
    EXPECT_TRUE(snapshot.path_revision_matches("srcx/y.cpp", r2));
    EXPECT_TRUE(snapshot.path_revision_matches("free.txt", r2));
}

TEST(Evidence, DiskReadCoverage) {
    // "ab" then a line of an astral character (two UTF-16 units) and "c".
    const std::string text =
        "ab\n\xF0\x9F\x98\x80"
        "c\n";
    const auto covered = [&](std::vector<std::pair<TextRange, bool>> reads,
                             std::string revision = kEvidenceRevision) {
        ToolContextSnapshot snapshot;
        for (const auto& [range, complete] : reads) {
            snapshot.documents.push_back({"ws", "f", "contentHash", kEvidenceRevision, range,
                                          complete, ReadSourceKind::Disk});
        }
        snapshot.documents.push_back({"ws",
                                      "f",
                                      "contentHash",
                                      kEvidenceRevision,
                                      {0, 0, 0, 1},
                                      false,
                                      ReadSourceKind::BufferOverlay});  // never evidence
        snapshot.documents.push_back({"other",
                                      "f",
                                      "contentHash",
                                      kEvidenceRevision,
                                      {0, 0, 0, 1},
                                      false,
                                      ReadSourceKind::Disk});
        return evidence::disk_read_coverage(snapshot, "ws", "f", revision, text);
    };
    using Spans = std::vector<evidence::ByteSpan>;
    auto merged = covered({{{1, 0, 1, 3}, false}, {{0, 0, 1, 0}, false}});
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->spans, (Spans{{0, 8}}));  // touching spans join
    EXPECT_FALSE(merged->whole_file);
    auto whole = covered({{{0, 0, 2, 0}, true}});
    EXPECT_EQ(whole->spans, (Spans{{0, text.size()}}));
    EXPECT_TRUE(whole->whole_file);
    EXPECT_FALSE(covered({{{1, 1, 1, 3}, false}}).has_value());  // inside the surrogate pair
    EXPECT_FALSE(covered({{{0, 0, 0, 3}, false}}).has_value());  // beyond the line's end
    EXPECT_FALSE(covered({{{0, 2, 0, 1}, false}}).has_value());  // end before start
    EXPECT_FALSE(covered({{{0, 0, 1, 0}, true}}).has_value());   // "whole" but not all
    EXPECT_FALSE(covered({}, "sha256:" + std::string(63, 'a')).has_value());
    EXPECT_FALSE(covered({}, "sha256:" + std::string(63, 'a') + "A").has_value());
    EXPECT_EQ(covered({})->spans, Spans{});
}

TEST(Evidence, ExactNarrowing) {
    const auto read = document("f", "one\ntwo\nthree\n", {4, 0, 7, 0});
    const auto narrowed = evidence::narrow_document(read, {5, 1, 6, 2});
    ASSERT_TRUE(narrowed.has_value());
    EXPECT_EQ(narrowed->text, "wo\nth");
    EXPECT_EQ(narrowed->range, (TextRange{5, 1, 6, 2}));
    EXPECT_FALSE(evidence::narrow_document(read, {3, 0, 5, 0}).has_value());
}

TEST(Evidence, ReadObservation) {
    const json good = {{"path", "src/a.cpp"},
                       {"range", {{"startLine", 1}, {"endLine", 3}}},
                       {"revision", {{"kind", "contentHash"}, {"value", "sha256:x"}}},
                       {"content", "text"}};
    auto with = [&](const char* key, json value) {
        json out = good;
        out[key] = std::move(value);
        return out;
    };
    const json items = json::array({good, with("range", {{"startLine", 0}, {"endLine", 1}}),
                                    with("path", "a/../b"), with("path", "/abs"),
                                    with("revision", {{"kind", "k"}, {"value", -1}}),
                                    with("revision", {{"kind", "k"}, {"value", 7}})});
    const json envelope = {{"ok", true}, {"value", {{"items", items}}}};
    const auto reads = read_observation::successful_reads("workspace_read", envelope);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].path, "src/a.cpp");
    EXPECT_EQ(*reads[1].revision, (json{{"kind", "k"}, {"value", 7}}));
    EXPECT_TRUE(read_observation::successful_reads("workspace_read",
                                                   {{"ok", false}, {"value", {{"items", items}}}})
                    .empty());
    EXPECT_TRUE(read_observation::successful_reads("workspace_stat", envelope).empty());
    // The observations are views into the envelope, which must outlive them.
    const json context_envelope = {{"ok", true}, {"value", good}};
    const auto context =
        read_observation::successful_reads("workspace_read_context", context_envelope);
    ASSERT_EQ(context.size(), 1u);
    EXPECT_EQ(context[0].content, "text");
    const auto delegated = read_observation::delegated_read_locations(
        "delegate_investigation", {{"ok", true}, {"value", {{"readLocations", items}}}});
    EXPECT_EQ(delegated.size(), 2u);
}

}  // namespace
}  // namespace kesto::core
