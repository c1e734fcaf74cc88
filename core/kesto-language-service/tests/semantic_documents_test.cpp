#include "kesto-language-service/semantic_documents.h"

#include <gtest/gtest.h>

namespace kesto::lsp {
namespace {

struct Entry {
    std::string path;
    std::string content;
    std::optional<std::string> language_id;
    std::uint64_t revision = 0;
};

OverlayView view(const Entry& e) {
    return {e.path, e.content,
            e.language_id ? std::optional<std::string_view>(*e.language_id) : std::nullopt,
            e.revision};
}

const PathAllowed kAllowAll = [](std::string_view) { return true; };

TEST(SemanticDocuments, OverlaysBecomeDocumentsOfTheirServer) {
    const std::vector<Entry> overlays = {
        {"notes.txt", "hello", std::nullopt, 2},
        {"src/main.rs", "fn main() {}", std::nullopt, 5},
        {"secret/.env.rs", "x", std::nullopt, 3},
    };
    const PathAllowed no_secrets = [](std::string_view path) {
        return path.rfind("secret/", 0) != 0;
    };
    const auto rust =
        collect_semantic_documents(overlays, view, no_secrets, SemanticServerId::RustAnalyzer);
    ASSERT_EQ(rust.size(), 1u);
    EXPECT_EQ(rust[0].path, "src/main.rs");
    EXPECT_EQ(rust[0].language_id, "rust");
    EXPECT_EQ(rust[0].text, "fn main() {}");
    EXPECT_EQ(rust[0].revision, (RevisionRecord{"bufferRevision", 5}));
    EXPECT_EQ(rust[0].version, 5);

    struct Case {
        Entry entry;
        std::optional<std::string> language;
        std::int32_t version;
    };
    const Case cases[] = {
        {{"lib.c", "", "cpp", 0}, "cpp", 1},
        {{"lib.c", "", "python", 1}, "c", 1},
        {{"lib.c", "", std::nullopt, 4294967296}, "c", 2147483647},
        {{"lib.py", "", std::nullopt, 1}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.path + " " + c.entry.language_id.value_or("-"));
        const auto document =
            semantic_document_from_overlay(view(c.entry), kAllowAll, SemanticServerId::Clangd);
        ASSERT_EQ(document.has_value(), c.language.has_value());
        if (!document) continue;
        EXPECT_EQ(document->language_id, *c.language);
        EXPECT_EQ(document->version, c.version);
        EXPECT_EQ(document->revision.value, c.entry.revision);
    }
}

TEST(SemanticDocuments, SizeFolderDedupAndDiagnosticsFilters) {
    std::vector<SemanticDocument> documents(2);
    documents[0].path = "exact";
    documents[0].text.assign(2097152, 'a');
    documents[1].path = "over";
    documents[1].text.assign(2097153, 'a');
    retain_syncable_documents(documents);
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].path, "exact");

    const std::vector<std::string> open = {"app/main.c", "application/x.c", "app", "lib/app/y.c"};
    const auto path = [](const std::string& p) -> std::string_view { return p; };
    EXPECT_EQ(documents_under_folder(open, std::nullopt, path).size(), 4u);
    EXPECT_EQ(documents_under_folder(open, std::string_view(""), path).size(), 4u);
    const auto app = documents_under_folder(open, std::string_view("app"), path);
    ASSERT_EQ(app.size(), 1u);
    EXPECT_EQ(*app[0], "app/main.c");

    const auto location = [](const char* p, std::uint64_t line) {
        contract::KAPSemanticLocation l;
        l.path = p;
        l.range.start = {line, 0};
        l.range.end = {line, 4};
        return l;
    };
    std::vector<contract::KAPSemanticLocation> locations = {location("A", 1), location("B", 1),
                                                            location("A", 1), location("A", 2)};
    dedup_locations(locations);
    ASSERT_EQ(locations.size(), 3u);
    EXPECT_EQ(locations[1].path, "B");
    EXPECT_EQ(locations[2].range.start.line, 2u);

    std::vector<std::pair<std::string, int>> diagnostics = {
        {"a.c", 1}, {"build/x.c", 2}, {"b.c", 3}};
    retain_allowed_diagnostics(
        diagnostics, [](std::string_view p) { return p.rfind("build/", 0) != 0; },
        [](const auto& entry) -> std::string_view { return entry.first; });
    ASSERT_EQ(diagnostics.size(), 2u);
    EXPECT_EQ(diagnostics[1].second, 3);
}

}  // namespace
}  // namespace kesto::lsp
