#include <gtest/gtest.h>

#include <string>

#include "kesto-models/anthropic.h"
#include "kesto-models/tests/support/model_request_samples.h"
#include "orvanel-llm-provider/gateway_bodies.h"
#include "orvanel-llm-provider/gateway_catalog.h"

namespace orvanel {
namespace {

using nlohmann::json;

TEST(GatewayBodies, ModelLosesOnlyAWholeLongContextMark) {
    struct Case {
        std::string model;
        std::string sent;
        bool long_context;
    };
    const Case cases[] = {
        {"claude-x[1m]", "claude-x", true},
        {"claude-x[1m", "claude-x[1m", false},
        {"claude-x1m]", "claude-x1m]", false},
        {"[1m]", "", true},
        {"1m]", "1m]", false},
        {"claude", "claude", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto request = kesto::models::testing::simple_request();
        request.model = c.model;
        const json body = vclaude_request_body(request, {});
        EXPECT_EQ(body["model"], c.sent);
        EXPECT_EQ(wants_long_context(c.model), c.long_context);
    }
}

TEST(GatewayBodies, CachingMarkerMovesToTheLastBlockAndOneSystemBlock) {
    const auto request = kesto::models::testing::request_with_every_role();
    const json plain = kesto::models::anthropic_request_body_with_continuation(request, {});
    ASSERT_TRUE(plain.contains("cache_control"));
    const json body = vclaude_request_body(request, {});
    EXPECT_FALSE(body.contains("cache_control"));
    EXPECT_EQ(body["system"], json::array({{{"type", "text"},
                                            {"text", plain["system"]},
                                            {"cache_control", plain["cache_control"]}}}));
    const json& last = body["messages"].back()["content"].back();
    EXPECT_EQ(last["cache_control"], plain["cache_control"]);
    // Exactly two places carry it.
    std::size_t markers = 0;
    for (std::size_t at = 0; (at = body.dump().find("\"cache_control\"", at)) != std::string::npos;
         ++at) {
        ++markers;
    }
    EXPECT_EQ(markers, 2u);
}

TEST(GatewayBodies, CachingMarkerStaysWhenTheBodyHasNoPlaceForIt) {
    // A plain request has no marker: nothing moves, the system stays a string.
    auto plain = kesto::models::testing::simple_request();
    plain.instructions = "You are Kesto.";
    plain.purpose = kesto::models::ModelRequestPurpose::SessionTitle;
    const json unmarked = vclaude_request_body(plain, {});
    EXPECT_FALSE(unmarked.contains("cache_control"));
    EXPECT_EQ(unmarked["system"], "You are Kesto.");
}

TEST(GatewayBodies, SchemaCombinatorsGoAtEveryDepth) {
    json schema = json::parse(R"({
      "type": "object",
      "anyOf": [{"required": ["a"]}],
      "properties": {
        "a": {"oneOf": [{"type": "string"}], "description": "kept"},
        "list": {"type": "array", "items": {"allOf": [{"type": "integer"}], "type": "integer"}},
        "not": {"type": "string"}
      },
      "definitions": [{"not": {"type": "null"}, "type": "number"}]
    })");
    strip_schema_combinators(schema);
    EXPECT_EQ(schema, json::parse(R"({
      "type": "object",
      "properties": {
        "a": {"description": "kept"},
        "list": {"type": "array", "items": {"type": "integer"}}
      },
      "definitions": [{"type": "number"}]
    })"));
}

TEST(GatewayBodies, ConfiguredIdentifiers) {
    struct Case {
        std::string id;
        std::string name;
        bool responses;
        std::string configured;
    };
    const Case cases[] = {
        {"a-b-1m", "a.b[1m]", false, "a-b[1m]"},
        {"a-b-1m", "a-c[1m]", false, "a-b-1m[1m]"},
        {"a-b[1m]", "a-b[1m]", false, "a-b[1m]"},
        {"ab", "ab[1m]", false, "ab[1m]"},
        {"a-b", "A B", false, "a-b"},
        {"a-b-1m", "a.b[1m]", true, "a-b-1m"},
        {"x-1m", "x.1m[1m]", false, "x-1m[1m]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " / " + c.name);
        EXPECT_EQ((CatalogModel{c.id, c.name}.configured_id(c.responses)), c.configured);
    }
}

}  // namespace
}  // namespace orvanel
