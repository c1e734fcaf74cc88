// Editor diagnostics events, their files and diagnostics, and the two-shaped document revision.

#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;
using test_support::valid;

const json kRange = {{"start", {{"line", 0}, {"character", 1}}},
                     {"end", {{"line", 0}, {"character", 4}}}};

json diagnostic(const char* provenance) {
    return {{"source", "rustc"},        {"severity", "error"},
            {"provenance", provenance}, {"message", "mismatched types"},
            {"range", kRange},          {"stale", false},
            {"checkGeneration", 3}};
}

json content_hash(const std::string& digits) {
    return {{"kind", "contentHash"}, {"value", "sha256:" + digits}};
}

json published_event() {
    return {{"workspaceId", "ws"},    {"projectRoot", ""},
            {"sessionGeneration", 1}, {"sequence", 7},
            {"checkGeneration", 3},   {"checkState", "recent"},
            {"files", json::array()}, {"truncated", false},
            {"externalCount", 0},     {"serverId", "rust-analyzer"}};
}

json file(int count) {
    json diagnostics = json::array();
    for (int i = 0; i < count; ++i) diagnostics.push_back(diagnostic("disk"));
    return {{"path", "src/main.rs"}, {"diagnostics", diagnostics}, {"truncated", false}};
}

TEST(EditorDiagnostic, UnversionedDiagnosticsCarryNoRevision) {
    json value = diagnostic("unversioned");
    EXPECT_TRUE(valid("editorDiagnostic", value));
    value["revision"] = {{"kind", "bufferRevision"}, {"value", 4}};
    EXPECT_FALSE(valid("editorDiagnostic", value));
    value = diagnostic("disk");
    value["revision"] = content_hash(std::string(64, 'a'));
    EXPECT_TRUE(valid("editorDiagnostic", value));
}

TEST(EditorDiagnostic, Keys) {
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"message", "", false},
        {"message", std::string(8192, 'm'), true},
        {"message", std::string(8193, 'm'), false},
        {"code", "", true},
        {"code", nullptr, false},
        {"code", std::string(257, 'c'), false},
        {"lspVersion", 2147483647, true},
        {"lspVersion", 2147483648LL, false},
        {"lspVersion", nullptr, false},
        {"severity", "Error", false},
        {"source", "rust_analyzer", false},
        {"source", "unknown", true},
        {"revision", nullptr, false},
        {"checkGeneration", 18446744073709551615ULL, true},
        {"checkGeneration", 18446744073709551616.0, false},
        {"related", json::array(), false},
    };
    for (const Case& c : cases) {
        json value = diagnostic("buffer");
        value[c.key] = c.value;
        EXPECT_EQ(valid("editorDiagnostic", value), c.accepted) << c.key << " " << c.value.dump();
    }
}

TEST(DocumentRevision, ExactlyOneOfTwoClosedShapes) {
    // Checked through a diagnostic, the way every editor definition reaches it.
    const auto with_revision = [](json revision) {
        json value = diagnostic("buffer");
        value["revision"] = std::move(revision);
        return valid("editorDiagnostic", value);
    };
    EXPECT_TRUE(with_revision(content_hash(std::string(64, 'f'))));
    EXPECT_FALSE(with_revision(content_hash(std::string(64, 'F'))));
    EXPECT_FALSE(with_revision(content_hash(std::string(63, 'f'))));
    EXPECT_FALSE(with_revision(content_hash(std::string(64, 'f') + "\n")));
    EXPECT_TRUE(with_revision({{"kind", "bufferRevision"}, {"value", 0}}));
    EXPECT_TRUE(with_revision({{"kind", "bufferRevision"}, {"value", 7.0}}));
    EXPECT_FALSE(with_revision({{"kind", "bufferRevision"}, {"value", -1}}));
    EXPECT_FALSE(with_revision({{"kind", "bufferRevision"}, {"value", 1.5}}));
    EXPECT_FALSE(with_revision({{"kind", "bufferRevision"}, {"value", 3}, {"extra", true}}));
    EXPECT_FALSE(with_revision({{"kind", "contentHash"}, {"value", 3}}));
    EXPECT_FALSE(with_revision({{"kind", "buffer"}, {"value", 3}}));
    // The loose named definition still accepts any kind.
    EXPECT_TRUE(valid("revision", json{{"kind", "buffer"}, {"value", 3}}));
}

TEST(EditorDiagnosticsEvent, KeysAndLimits) {
    EXPECT_TRUE(valid("editorDiagnosticsEvent", published_event()));
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"serverId", "clangd", false},
        {"sequence", 7.0, true},
        {"sequence", "7", false},
        {"sequence", -0.0, true},
        {"sequence", 7.5, false},
        {"sequence", 18446744073709551616.0, false},
        {"message", "", true},
        {"message", std::string(1025, 'm'), false},
        {"message", nullptr, false},
        {"checkState", "idle", false},
        {"projectRoot", std::string(4097, 'p'), false},
        {"workspaceRoot", "/w", false},
    };
    for (const Case& c : cases) {
        json value = published_event();
        value[c.key] = c.value;
        EXPECT_EQ(valid("editorDiagnosticsEvent", value), c.accepted)
            << c.key << " " << c.value.dump();
    }
}

TEST(EditorDiagnosticsEvent, FileAndDiagnosticCounts) {
    EXPECT_TRUE(valid("editorFileDiagnostics", file(500)));
    EXPECT_FALSE(valid("editorFileDiagnostics", file(501)));
    json one = file(1);
    one.erase("truncated");
    EXPECT_FALSE(valid("editorFileDiagnostics", one));

    json value = published_event();
    value["files"] = json::array();
    for (int i = 0; i < 5000; ++i) value["files"].push_back(file(0));
    EXPECT_TRUE(valid("editorDiagnosticsEvent", value));
    value["files"].push_back(file(0));
    EXPECT_FALSE(valid("editorDiagnosticsEvent", value));

    value = published_event();
    value["files"] = json::array({file(2), one});
    EXPECT_FALSE(valid("editorDiagnosticsEvent", value));
}

TEST(EditorDiagnosticLiterals, NamedSets) {
    EXPECT_TRUE(valid("editorDiagnosticSource", "sourcekit"));
    EXPECT_FALSE(valid("editorDiagnosticSource", "clang"));
    EXPECT_TRUE(valid("editorDiagnosticSeverity", "hint"));
    EXPECT_FALSE(valid("editorDiagnosticSeverity", "info"));
    EXPECT_TRUE(valid("editorDiagnosticProvenance", "unversioned"));
    EXPECT_FALSE(valid("editorDiagnosticProvenance", "memory"));
    EXPECT_TRUE(valid("editorCheckState", "analysis"));
    EXPECT_FALSE(valid("editorCheckState", "idle"));
}

}  // namespace
}  // namespace kesto::contract
