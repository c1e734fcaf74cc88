#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/tools/args_schema.h"

namespace kesto::core {
namespace {

using nlohmann::json;

TEST(ToolSchemas, SmallSchemasAreWrittenByteForByte) {
    struct Case {
        ToolId id;
        const char* text;
    };
    const Case cases[] = {
        {tool_ids::kWorkspaceStat,
         R"({"additionalProperties":false,"properties":{"path":{"maxLength":4096,"minLength":1,)"
         R"("type":"string"}},"required":["path"],"type":"object"})"},
        {tool_ids::kWorkspaceList,
         R"({"additionalProperties":false,"properties":{"limit":{"maximum":200,"minimum":1,)"
         R"("type":"integer"},"path":{"description":"Workspace-relative directory; empty means )"
         R"(workspace root.","type":"string"}},"required":["path"],"type":"object"})"},
        {tool_ids::kDate, R"({"additionalProperties":false,"properties":{},"type":"object"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_args::parameters_schema(c.id).dump(), c.text);
}

TEST(ToolSchemas, GeneratorOutputCarriesTheMetadataThatTheCleanUpRemoves) {
    json generated = tool_args::args_schema(tool_ids::kWorkspaceList);
    EXPECT_EQ(generated["title"], "WorkspaceListArgs");
    EXPECT_EQ(
        generated["properties"]["limit"],
        json::parse(R"({"format":"uint32","maximum":200,"minimum":1,"type":["integer","null"]})"));
    json search = tool_args::args_schema(tool_ids::kWorkspaceSearch);
    EXPECT_EQ(search["properties"]["mode"],
              json::parse(R"({"enum":["literal","regex",null],"type":["string","null"]})"));
    EXPECT_EQ(search["properties"]["includeGlobs"]["default"], json::array());
    // The date record has no fields: no "properties" until the clean-up adds them.
    EXPECT_FALSE(tool_args::args_schema(tool_ids::kDate).contains("properties"));
}

void collect_keys(const json& value, std::vector<std::string>& keys) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            keys.push_back(key);
            collect_keys(member, keys);
        }
    } else if (value.is_array()) {
        for (const auto& element : value) collect_keys(element, keys);
    }
}

TEST(ToolSchemas, NoMetadataOrNullAlternativeAtAnyDepth) {
    for (ToolId id = 0; id < kToolCount; ++id) {
        const json& schema = tool_args::parameters_schema(id);
        std::vector<std::string> keys;
        collect_keys(schema, keys);
        for (const char* banned : {"title", "format", "$schema", "default", "$defs", "$ref"}) {
            EXPECT_EQ(std::count(keys.begin(), keys.end(), banned), 0)
                << tool_catalog::tool_name(id) << " has " << banned;
        }
        std::string text = schema.dump();
        EXPECT_EQ(text.find("\"null\""), std::string::npos) << tool_catalog::tool_name(id);
        EXPECT_EQ(text.find("null"), std::string::npos) << tool_catalog::tool_name(id);
    }
}

TEST(ToolSchemas, CleanUpFollowsItsRules) {
    json schema = json::parse(R"({
        "$schema": "x", "title": "T", "default": 1,
        "type": ["object", "null"],
        "anyOf": [{"type": ["string", "null"], "format": "f"}, {"type": ["null"]}],
        "enum": ["null", null, 1],
        "properties": {"nested": {"type": "object", "title": "N"}, "pair": {"type": ["integer", "string", "null"]}}
    })");
    tool_catalog::strip_schema_metadata(schema);
    EXPECT_EQ(schema, json::parse(R"({
        "type": "object",
        "anyOf": [{"type": "string"}, {"type": []}],
        "enum": ["null", 1],
        "properties": {"nested": {"type": "object", "properties": {}},
                       "pair": {"type": ["integer", "string"]}}
    })"));
}

TEST(ToolSchemas, CheckpointSchemaIsTheFixedOneUncleaned) {
    EXPECT_EQ(tool_args::parameters_schema(tool_ids::kSubmitContextCheckpoint),
              tool_catalog::checkpoint_parameters_schema());
}

TEST(ToolSchemas, EachSchemaIsBuiltOnceEvenUnderConcurrentFirstUse) {
    std::vector<const json*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back(
            [&seen, i] { seen[i] = &tool_args::parameters_schema(tool_ids::kWorkspaceOutline); });
    }
    for (auto& t : threads) t.join();
    for (const json* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(&tool_args::argument_validator(tool_ids::kWorkspaceOutline),
              &tool_args::argument_validator(tool_ids::kWorkspaceOutline));
}

TEST(ToolSchemas, ClampingLowersIntegersAboveTheMaximumAndRecordsEachChange) {
    struct Case {
        ToolId id;
        const char* arguments;
        const char* clamped;
        const char* adjustments;
    };
    const Case cases[] = {
        {tool_ids::kWorkspaceList, R"({"path":"","limit":500})", R"({"path":"","limit":200})",
         R"([{"applied":200,"parameter":"limit","requested":500}])"},
        {tool_ids::kWorkspaceList, R"({"path":"","limit":200})", R"({"path":"","limit":200})",
         "[]"},
        {tool_ids::kWorkspaceList, R"({"path":"","limit":7})", R"({"path":"","limit":7})", "[]"},
        // Fractions and negative numbers are left to validation; "minimum" is never applied.
        {tool_ids::kWorkspaceList, R"({"limit":500.5})", R"({"limit":500.5})", "[]"},
        {tool_ids::kWorkspaceList, R"({"limit":-500})", R"({"limit":-500})", "[]"},
        {tool_ids::kWorkspaceList, R"({"limit":0})", R"({"limit":0})", "[]"},
        // Members the schema does not name are left alone.
        {tool_ids::kWorkspaceList, R"({"limitx":900})", R"({"limitx":900})", "[]"},
        // Within lists the index is part of the path; the walk goes by key, then by index.
        {tool_ids::kWorkspaceRead,
         R"({"items":[{"path":"a","maxBytes":1},{"path":"b","maxBytes":999999,"startLine":99999999}]})",
         R"({"items":[{"path":"a","maxBytes":1},{"path":"b","maxBytes":131072,"startLine":99999999}]})",
         R"([{"applied":131072,"parameter":"items/1/maxBytes","requested":999999}])"},
        {tool_ids::kWorkspaceSearch, R"({"limit":51,"contextLines":21,"path":"","query":"q"})",
         R"({"limit":50,"contextLines":20,"path":"","query":"q"})",
         R"([{"applied":20,"parameter":"contextLines","requested":21},)"
         R"({"applied":50,"parameter":"limit","requested":51}])"},
    };
    for (const auto& c : cases) {
        json value = json::parse(c.arguments);
        std::vector<json> adjustments;
        tool_args::clamp_to_schema_maximum(tool_args::parameters_schema(c.id), value, "",
                                           adjustments);
        EXPECT_EQ(value, json::parse(c.clamped)) << c.arguments;
        EXPECT_EQ(json(adjustments), json::parse(c.adjustments)) << c.arguments;
    }
}

}  // namespace
}  // namespace kesto::core
