#include "kesto-language-service/diagnostics.h"

#include <gtest/gtest.h>

#include "kesto-support/testing/manual_clock.h"

namespace kesto::lsp {
namespace {

using nlohmann::json;
using Provenance = contract::KAPEditorDiagnosticProvenance;

json diagnostic(const std::string& message, std::uint32_t line = 0,
                const char* source = "rust-analyzer") {
    return {{"message", message},
            {"source", source},
            {"severity", 2},
            {"range",
             {{"start", {{"line", line}, {"character", 1}}},
              {"end", {{"line", line}, {"character", 4}}}}}};
}

struct Store {
    std::shared_ptr<support::testing::ManualClock> clock =
        std::make_shared<support::testing::ManualClock>();
    Diagnostics store{"/ws", clock};
    std::uint64_t seen = 0;

    void publish(const std::string& path, std::vector<json> list,
                 std::optional<std::int64_t> version = std::nullopt) {
        store.publish({"file:///ws/" + path, std::move(list), version});
    }
    std::optional<DiagnosticsSnapshot> look(bool stopped = false) {
        auto outcome = store.snapshot("w1", {7, std::string("."), stopped}, 7, seen);
        if (outcome.snapshot) seen = outcome.snapshot->sequence;
        return outcome.snapshot;
    }
    const EditorFileDiagnostics* file(const DiagnosticsSnapshot& snapshot,
                                      const std::string& path) {
        for (const auto& f : snapshot.files) {
            if (f.path == path) return &f;
        }
        return nullptr;
    }
};

TEST(EditorDiagnostics, CompactFormKeepsItsOrderAndLeavesAbsentMembersOut) {
    EditorDiagnostic d;
    d.message = "say \"hi\"\n";
    std::string out;
    write_json(d, out);
    EXPECT_EQ(
        out,
        R"({"source":"analyzer","severity":"error","provenance":"buffer","message":"say \"hi\"\n",)"
        R"("range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"stale":false,"checkGeneration":0})");
    d.code = "E1";
    d.revision = json(nullptr);
    d.lspVersion = 5;
    out.clear();
    write_json(EditorFileDiagnostics{"a.rs", {d}, true}, out);
    EXPECT_NE(out.find(R"("code":"E1","range")"), std::string::npos);
    EXPECT_NE(out.find(R"("revision":null,"lspVersion":5,"stale")"), std::string::npos);
    EXPECT_EQ(out.rfind(R"(],"truncated":true})"), out.size() - 19);
}

TEST(EditorDiagnostics, PublicationsOutsideTheWorkspaceAreOnlyCounted) {
    Store s;
    for (const char* uri : {"file:///elsewhere/a.rs", "file:///ws/a.rs?x=1", "file:///ws/a.rs#f",
                            "file://10.0.0.1/ws/a.rs", "https:///ws/a.rs", "file:///ws/../a.rs"}) {
        s.store.publish({uri, {diagnostic("m")}, std::nullopt});
    }
    const auto snapshot = s.look();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->externalCount, 6u);
    EXPECT_EQ(snapshot->sequence, 7u);
    EXPECT_TRUE(snapshot->files.empty());
}

TEST(EditorDiagnostics, VersionsDecideProvenanceAndOldPublicationsAreDropped) {
    Store s;
    for (std::int32_t v = 1; v <= 9; ++v)
        s.store.synchronized("a.rs", "text " + std::to_string(v), std::nullopt, v, true);
    const auto before = s.store.sequence();
    s.publish("a.rs", {diagnostic("old")}, 3);
    EXPECT_EQ(s.store.sequence(), before);  // version 3 after version 9: nothing

    s.publish("a.rs", {diagnostic("current")}, 9);
    auto snapshot = s.look();
    ASSERT_TRUE(snapshot);
    const auto* file = s.file(*snapshot, "a.rs");
    ASSERT_TRUE(file);
    ASSERT_EQ(file->diagnostics.size(), 1u);
    EXPECT_EQ(file->diagnostics[0].provenance, Provenance::buffer);
    EXPECT_EQ(file->diagnostics[0].lspVersion, 9u);
    EXPECT_FALSE(file->diagnostics[0].stale);
    EXPECT_EQ((*file->diagnostics[0].revision)["kind"], "contentHash");

    // A version-less publication keeps the buffer diagnostics and adds its own; a rustc one is
    // disk.
    s.publish("a.rs", {diagnostic("from check", 2, "rustc")});
    snapshot = s.look();
    file = s.file(*snapshot, "a.rs");
    ASSERT_EQ(file->diagnostics.size(), 2u);
    EXPECT_EQ(file->diagnostics[1].provenance, Provenance::disk);

    // An edit makes the buffer diagnostic stale; the first version is no longer known.
    s.store.synchronized("a.rs", "edited", std::nullopt, 10, true);
    snapshot = s.look();
    EXPECT_TRUE(s.file(*snapshot, "a.rs")->diagnostics[0].stale);
    s.publish("b.rs", {diagnostic("b")}, 1);
    EXPECT_EQ(s.file(*s.look(), "b.rs")->diagnostics[0].provenance, Provenance::disk);

    // An empty publication removes the entry; the same publication twice changes nothing.
    s.publish("b.rs", {});
    EXPECT_EQ(s.file(*s.look(), "b.rs"), nullptr);
    s.publish("c.rs", {diagnostic("c", 0, "rustc")});
    EXPECT_TRUE(s.look());
    s.publish("c.rs", {diagnostic("c", 0, "rustc")});
    EXPECT_FALSE(s.look());
}

TEST(EditorDiagnostics, LimitsCutListsAndMarkThemTruncated) {
    Store s;
    std::vector<json> many;
    for (int i = 0; i < 600; ++i)
        many.push_back(diagnostic("m" + std::to_string(i), static_cast<std::uint32_t>(i)));
    s.publish("many.rs", many);
    json reversed = diagnostic("backwards");
    reversed["range"]["end"]["line"] = 0;
    reversed["range"]["start"]["line"] = 5;
    s.publish("bad.rs", {diagnostic(""), reversed, diagnostic("kept")});
    s.publish("empty.rs", {diagnostic("")});
    s.publish("long.rs", {diagnostic(std::string(9000, 'x'))});
    const auto snapshot = s.look();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(s.file(*snapshot, "many.rs")->diagnostics.size(), 500u);
    EXPECT_TRUE(s.file(*snapshot, "many.rs")->truncated);
    EXPECT_EQ(s.file(*snapshot, "bad.rs")->diagnostics.size(), 1u);
    EXPECT_TRUE(s.file(*snapshot, "bad.rs")->truncated);
    EXPECT_EQ(s.file(*snapshot, "empty.rs"), nullptr);
    EXPECT_EQ(s.file(*snapshot, "long.rs")->diagnostics[0].message.size(), 8192u);
    EXPECT_TRUE(snapshot->truncated);

    // 5000 in the whole store.
    Store full;
    std::vector<json> five_hundred(many.begin(), many.begin() + 500);
    for (int f = 0; f < 11; ++f) full.publish("f" + std::to_string(f) + ".rs", five_hundred);
    std::size_t total = 0;
    const auto looked = full.look();
    for (const auto& file : looked->files) total += file.diagnostics.size();
    EXPECT_EQ(total, 5000u);
}

TEST(EditorDiagnostics, ChecksStaleDiskDiagnosticsAndTheWatchdogStopsTheService) {
    Store s;
    const json begin = {{"token", "rust-analyzer/flycheck/0"}, {"value", {{"kind", "begin"}}}};
    const json end = {{"token", "rust-analyzer/flycheck/0"}, {"value", {{"kind", "end"}}}};
    s.store.progress(begin);
    s.store.progress(end);
    s.publish("a.rs", {diagnostic("disk", 0, "rustc")});
    auto snapshot = s.look();
    EXPECT_EQ(snapshot->checkState, CheckState::recent);
    EXPECT_EQ(snapshot->checkGeneration, 1u);
    EXPECT_FALSE(s.file(*snapshot, "a.rs")->diagnostics[0].stale);

    s.store.progress(begin);
    snapshot = s.look();
    EXPECT_EQ(snapshot->checkState, CheckState::checking);
    EXPECT_TRUE(s.file(*snapshot, "a.rs")->diagnostics[0].stale);

    // An edit during the check makes new disk diagnostics stale.
    s.store.synchronized("b.rs", "x", std::nullopt, 1, true);
    s.publish("b.rs", {diagnostic("during", 0, "rustc")});
    EXPECT_TRUE(s.file(*s.look(), "b.rs")->diagnostics[0].stale);

    s.store.check_cancelled();
    EXPECT_EQ(s.look()->checkState, CheckState::cancelled);
    s.clock->advance(std::chrono::milliseconds(2999));
    EXPECT_FALSE(s.store.snapshot("w1", {7, ".", false}, 7, s.seen).stop_session);
    s.clock->advance(std::chrono::milliseconds(1));
    auto outcome = s.store.snapshot("w1", {7, ".", false}, 7, s.seen);
    EXPECT_TRUE(outcome.stop_session);
    ASSERT_TRUE(outcome.snapshot);
    EXPECT_EQ(outcome.snapshot->checkState, CheckState::failed);
    EXPECT_EQ(outcome.snapshot->message,
              "Cargo check did not stop after cancellation. The Rust service was stopped.");

    const struct {
        const char* text;
        bool fails;
    } messages[] = {{"error: cargo check failed to start", true},
                    {"Cargo Check Failed", false},
                    {"Flycheck failed", true}};
    for (const auto& m : messages) {
        Store fresh;
        fresh.store.health_message(m.text);
        EXPECT_EQ(fresh.look()->checkState == CheckState::failed, m.fails) << m.text;
    }

    // A stopped service turns the state into failed once.
    Store stopped;
    EXPECT_EQ(stopped.look(true)->message,
              "The language service stopped. Previous diagnostics are stale.");
    EXPECT_FALSE(stopped.look(true));
}

TEST(EditorDiagnostics, SourcekitStoresAreAnalysisAndUnversioned) {
    Store s;
    s.store.serve_sourcekit();
    s.publish("a.swift", {diagnostic("m", 0, "whatever")});
    const auto snapshot = s.look();
    EXPECT_EQ(snapshot->checkState, CheckState::analysis);
    EXPECT_EQ(snapshot->serverId, contract::KAPEditorDiagnosticsEventServerId::sourcekitLsp);
    const auto& d = s.file(*snapshot, "a.swift")->diagnostics[0];
    EXPECT_EQ(d.source, contract::KAPEditorDiagnosticSource::sourcekit);
    EXPECT_EQ(d.provenance, Provenance::unversioned);
    EXPECT_FALSE(d.stale);
}

}  // namespace
}  // namespace kesto::lsp
