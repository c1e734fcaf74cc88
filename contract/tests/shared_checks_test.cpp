// The validator's entry points, its conventions on kinds and integers, and the shared identifier,
// position and revision definitions.

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;
using test_support::valid;

json checks_position(json line, json character) {
    return {{"line", line}, {"character", character}};
}

TEST(DefinitionLookup, NamesAreExact) {
    EXPECT_TRUE(valid("id", "a"));
    EXPECT_FALSE(valid("Id", "a"));
    EXPECT_FALSE(valid("ID", "a"));
    EXPECT_FALSE(valid("", "a"));
    EXPECT_FALSE(valid("id ", "a"));
    EXPECT_FALSE(valid("noSuchDefinition", "a"));
    EXPECT_FALSE(valid(std::string_view("id\0", 3), "a"));
}

TEST(DefinitionLookup, IdIsANonEmptyString) {
    EXPECT_TRUE(valid("id", "a"));
    EXPECT_TRUE(valid("id", std::string(10000, 'x')));
    EXPECT_FALSE(valid("id", ""));
    EXPECT_FALSE(valid("id", 1));
    EXPECT_FALSE(valid("id", nullptr));
}

TEST(DefinitionLookup, EditorInsertFormatComparesBytes) {
    EXPECT_TRUE(valid("editorInsertFormat", "plain"));
    EXPECT_TRUE(valid("editorInsertFormat", "snippet"));
    EXPECT_FALSE(valid("editorInsertFormat", "Plain"));
    EXPECT_FALSE(valid("editorInsertFormat", "snippet "));
    EXPECT_FALSE(valid("editorInsertFormat", json::array({"plain"})));
}

TEST(Conventions, IntegerNodesTakeEveryNumericCaseWhenIntegral) {
    const json accepted[] = {json(std::uint64_t{7}), json(std::int64_t{7}), json(7.0), json(-0.0),
                             json(std::numeric_limits<std::uint64_t>::max())};
    for (const json& number : accepted) {
        EXPECT_TRUE(valid("position", checks_position(number, 0))) << number.dump();
    }
    const json refused[] = {json(7.5), json("7"), json(true), json(nullptr), json(std::int64_t{-1}),
                            json(-1.0)};
    for (const json& number : refused) {
        EXPECT_FALSE(valid("position", checks_position(number, 0))) << number.dump();
    }
}

TEST(Conventions, CountsRefuseWhatACountCannotHold) {
    // 2^64 as a double is integral and not below 0, but no unsigned 64-bit count reads it, so
    // the check refuses it rather than let a record reader fail on what the check passed.
    EXPECT_FALSE(valid("position", checks_position(18446744073709551616.0, 0)));
    EXPECT_FALSE(valid("position", checks_position(1e300, 0)));
    EXPECT_TRUE(valid("position", checks_position(18446744073709549568.0, 0)));
}

TEST(Identifiers, DurableAndRunIdentifiers) {
    struct Case {
        std::string text;
        bool durable;
        bool run;
    };
    const Case cases[] = {
        {"a", true, true},
        {"A.b_c-9", true, true},
        {"...", true, true},
        {std::string(100, 'x'), true, true},
        {std::string(101, 'x'), true, false},
        {std::string(128, 'x'), true, false},
        {std::string(129, 'x'), false, false},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"a b", false, false},
        {"a/b", false, false},
        {"a:b", false, false},
        {"ab\n", false, false},
        {"caf\xC3\xA9", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid("durableId", c.text), c.durable) << c.text;
        EXPECT_EQ(valid("runId", c.text), c.run) << c.text;
    }
    EXPECT_FALSE(valid("durableId", 7));
    EXPECT_FALSE(valid("runId", nullptr));
}

TEST(Identifiers, MessageIdentifierIsExactlyOneForm) {
    const std::string hex20 = "0123456789abcdef0123";
    EXPECT_TRUE(valid("messageId", "m:" + hex20));
    EXPECT_TRUE(valid("messageId", "turn-1"));
    EXPECT_FALSE(valid("messageId", "m:" + hex20.substr(1)));
    EXPECT_FALSE(valid("messageId", "m:" + hex20 + "4"));
    EXPECT_FALSE(valid("messageId", "m:0123456789ABCDEF0123"));
    EXPECT_FALSE(valid("messageId", ""));
    EXPECT_FALSE(valid("messageId", 12));
}

TEST(Identifiers, SemanticServerIdentifier) {
    EXPECT_TRUE(valid("semanticServerId", "rust-analyzer"));
    EXPECT_TRUE(valid("semanticServerId", "a"));
    EXPECT_TRUE(valid("semanticServerId", std::string(64, 'a')));
    EXPECT_FALSE(valid("semanticServerId", std::string(65, 'a')));
    EXPECT_FALSE(valid("semanticServerId", "Rust"));
    EXPECT_FALSE(valid("semanticServerId", "1abc"));
    EXPECT_FALSE(valid("semanticServerId", "rust_analyzer"));
    EXPECT_FALSE(valid("semanticServerId", ""));
}

TEST(Positions, PositionAndRange) {
    EXPECT_TRUE(valid("position", checks_position(0, 0)));
    EXPECT_TRUE(valid("position", checks_position(3.0, 7)));
    EXPECT_FALSE(valid("position", checks_position(1.5, 0)));
    EXPECT_FALSE(valid("position", checks_position("1", 0)));
    EXPECT_FALSE(valid("position", json{{"line", 0}}));
    EXPECT_FALSE(valid("position", json{{"line", 0}, {"character", 0}, {"offset", 0}}));
    EXPECT_FALSE(valid("position", json::object()));
    EXPECT_FALSE(valid("position", json::array({0, 0})));

    // A range may end before it starts.
    EXPECT_TRUE(
        valid("range", json{{"start", checks_position(9, 0)}, {"end", checks_position(1, 0)}}));
    EXPECT_FALSE(
        valid("range", json{{"start", checks_position(0, 0)}, {"end", json{{"line", 1}}}}));
    EXPECT_FALSE(valid("range", json{{"start", checks_position(0, 0)},
                                     {"end", json{{"line", 1}, {"character", 0}, {"x", 1}}}}));
}

TEST(Positions, RevisionIsLoose) {
    EXPECT_TRUE(valid("revision", json{{"kind", "buffer"}, {"value", nullptr}}));
    EXPECT_TRUE(valid("revision", json{{"kind", "contentHash"}, {"value", json::array({1})}}));
    EXPECT_FALSE(valid("revision", json{{"kind", ""}, {"value", 1}}));
    EXPECT_FALSE(valid("revision", json{{"kind", "buffer"}}));
    EXPECT_FALSE(valid("revision", json{{"kind", "buffer"}, {"value", 1}, {"extra", 1}}));
}

json checks_server_status(const std::string& server, bool safe) {
    return {{"serverId", server},
            {"state", "ready"},
            {"source", nullptr},
            {"version", "18.1"},
            {"capabilities",
             {{"definition", true},
              {"references", true},
              {"implementations", false},
              {"callHierarchy", false},
              {"documentSymbols", true},
              {"hover", true},
              {"workspaceSymbols", false}}},
            {"safeProfile", safe},
            {"managedInstallSupported", false},
            {"message", nullptr}};
}

TEST(ServerStatus, OnlyTwoServersMayLeaveTheSafeProfile) {
    EXPECT_TRUE(valid("semanticServerStatus", checks_server_status("clangd", true)));
    EXPECT_FALSE(valid("semanticServerStatus", checks_server_status("clangd", false)));
    EXPECT_TRUE(valid("semanticServerStatus", checks_server_status("rust-analyzer", false)));
    EXPECT_TRUE(valid("semanticServerStatus", checks_server_status("sourcekit-lsp", false)));
    EXPECT_TRUE(valid("semanticServerStatus", checks_server_status("rust-analyzer", true)));
}

TEST(ServerStatus, KeysAndNullableFields) {
    json status = checks_server_status("clangd", true);
    status["source"] = "bundled";
    EXPECT_TRUE(valid("semanticServerStatus", status));
    status["source"] = "";
    EXPECT_FALSE(valid("semanticServerStatus", status));
    status["source"] = "path/x";
    EXPECT_FALSE(valid("semanticServerStatus", status));

    status = checks_server_status("clangd", true);
    status["message"] = "";
    EXPECT_FALSE(valid("semanticServerStatus", status));
    status["message"] = std::string(1024, 'm');
    EXPECT_TRUE(valid("semanticServerStatus", status));

    status = checks_server_status("clangd", true);
    status["state"] = "Ready";
    EXPECT_FALSE(valid("semanticServerStatus", status));

    status = checks_server_status("clangd", true);
    status.erase("version");
    EXPECT_FALSE(valid("semanticServerStatus", status));

    status = checks_server_status("clangd", true);
    status["capabilities"].erase("hover");
    EXPECT_FALSE(valid("semanticServerStatus", status));

    status = checks_server_status("clangd", true);
    status["capabilities"]["rename"] = true;
    EXPECT_FALSE(valid("semanticServerStatus", status));

    status = checks_server_status("clangd", true);
    status["pid"] = 1;
    EXPECT_FALSE(valid("semanticServerStatus", status));
}

}  // namespace
}  // namespace kesto::contract
