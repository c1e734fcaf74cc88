#include <gtest/gtest.h>

#include "Agent/ScopeDescriptor.h"

namespace kesto {
namespace {

using nlohmann::json;

const std::string kID = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
const std::string kOid = "0123456789abcdef0123456789abcdef01234567";

GitComparisonDescriptor mainAgainstWorkingTree() {
    return {GitComparisonMode::direct,
            {GitTreeKind::commit, "main", kOid},
            {GitTreeKind::workingTree, "Working tree", std::nullopt}};
}

TEST(ScopeDescriptorTest, WireFormSendsOnlyWhatTheKindCarries) {
    const SourceRange lines{{3, 0}, {8, 4}};
    struct Case {
        ScopeDescriptor scope;
        json wire;
    };
    const Case cases[] = {
        {{kID, ScopeKind::none, "W"}, {{"type", "none"}, {"workspaceId", "W"}}},
        {{kID, ScopeKind::directory, "W", ""},
         {{"type", "directory"}, {"workspaceId", "W"}, {"path", ""}}},
        {{kID, ScopeKind::selection, "W", "a.swift", lines, JSONValue::unsignedInteger(7), "text"},
         {{"type", "selection"},
          {"workspaceId", "W"},
          {"path", "a.swift"},
          {"range",
           {{"start", {{"line", 3}, {"character", 0}}}, {"end", {{"line", 8}, {"character", 4}}}}},
          {"revision", 7}}},
        {{kID, ScopeKind::gitComparison, "W", std::nullopt, std::nullopt,
          mainAgainstWorkingTree().rpcValue()},
         {{"type", "gitComparison"},
          {"workspaceId", "W"},
          {"revision",
           {{"mode", "direct"},
            {"base", {{"kind", "commit"}, {"label", "main"}, {"oid", kOid}}},
            {"head", {{"kind", "workingTree"}, {"label", "Working tree"}}}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.scope.rpcValue(), JSONValue(c.wire)) << c.wire.dump();
}

TEST(ScopeDescriptorTest, DisplayParts) {
    ScopeDescriptor scope{kID, ScopeKind::selection, "W", "src/app/"};
    EXPECT_EQ(scope.shortPath(), "app");
    scope.path = "//";
    EXPECT_FALSE(scope.shortPath());
    scope.path = "";
    EXPECT_FALSE(scope.shortPath());
    scope.range = SourceRange{{3, 1}, {3, 9}};
    EXPECT_EQ(scope.compactRangeLabel(), "L4");
    scope.range = SourceRange{{3, 0}, {8, 0}};
    EXPECT_EQ(scope.compactRangeLabel(), "L4\u2013L9");
    EXPECT_EQ(mainAgainstWorkingTree().detail(),
              "Git comparison\nBase: main \u00B7 01234567\nHead: Working tree");
}

TEST(ScopeDescriptorTest, ComparisonsReadBackOnlyWhenWellFormed) {
    auto wire = mainAgainstWorkingTree().rpcValue().json();
    EXPECT_EQ(GitComparisonDescriptor::fromRPCValue(JSONValue(wire)), mainAgainstWorkingTree());
    auto numberOid = wire;
    numberOid["head"]["oid"] = 5;
    EXPECT_EQ(GitComparisonDescriptor::fromRPCValue(JSONValue(numberOid))->head.oid, std::nullopt);
    auto badMode = wire;
    badMode["mode"] = "sideways";
    EXPECT_FALSE(GitComparisonDescriptor::fromRPCValue(JSONValue(badMode)));
    EXPECT_FALSE(GitComparisonDescriptor::fromRPCValue(std::nullopt));
    const ScopeDescriptor file{kID, ScopeKind::file, "W", "a", std::nullopt, JSONValue(wire)};
    EXPECT_FALSE(file.gitComparison());
    const ScopeDescriptor comparison{kID,          ScopeKind::gitComparison, "W", std::nullopt,
                                     std::nullopt, JSONValue(wire)};
    EXPECT_EQ(comparison.gitComparison(), mainAgainstWorkingTree());
}

TEST(ScopeDescriptorTest, SameContextIgnoresIdentityAndFileRevisions) {
    const SourceRange range{{1, 0}, {2, 0}};
    struct Case {
        ScopeDescriptor a;
        ScopeDescriptor b;
        bool same;
    };
    const Case cases[] = {
        {{kID, ScopeKind::file, "W", "a", std::nullopt, JSONValue::string("sha256:aa")},
         {"other", ScopeKind::file, "W", "a", std::nullopt, JSONValue::integer(3), "p"},
         true},
        {{kID, ScopeKind::selection, "W", "a", range, JSONValue::integer(3)},
         {kID, ScopeKind::selection, "W", "a", range, JSONValue::integer(4)},
         false},
        {{kID, ScopeKind::selection, "W", "a", range, JSONValue::integer(3)},
         {kID, ScopeKind::selection, "W", "a", range, JSONValue::number(3.0)},
         true},
        {{kID, ScopeKind::file, "W", "a"}, {kID, ScopeKind::file, "V", "a"}, false},
        {{kID, ScopeKind::file, "W", "a"}, {kID, ScopeKind::directory, "W", "a"}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].a.representsSameContext(cases[i].b), cases[i].same) << "case " << i;
    }
}

TEST(ScopeDescriptorTest, StoredFormRoundTripsAndRefusesMistakes) {
    const ScopeDescriptor scope{
        kID,       ScopeKind::selection,        "W",
        "a.swift", SourceRange{{1, 2}, {3, 4}}, JSONValue::string("sha256:ab"),
        "let x"};
    EXPECT_EQ(ScopeDescriptor::fromStored(scope.stored()), scope);
    auto withNulls = ScopeDescriptor{kID, ScopeKind::none, "W"}.stored();
    withNulls["path"] = nullptr;
    withNulls["extra"] = 1;
    EXPECT_EQ(ScopeDescriptor::fromStored(withNulls)->path, std::nullopt);
    auto lowerD = scope.stored();
    lowerD.erase("workspaceID");
    lowerD["workspaceId"] = "W";
    EXPECT_FALSE(ScopeDescriptor::fromStored(lowerD));
    auto badKind = scope.stored();
    badKind["kind"] = "everything";
    EXPECT_FALSE(ScopeDescriptor::fromStored(badKind));
    auto badRange = scope.stored();
    badRange["range"]["start"]["line"] = "1";
    EXPECT_FALSE(ScopeDescriptor::fromStored(badRange));
    auto comparison = mainAgainstWorkingTree();
    EXPECT_EQ(GitComparisonDescriptor::fromStored(comparison.stored()), comparison);
}

}  // namespace
}  // namespace kesto
