// The validator's verdicts against the tool schemas and the keywords they use. The expected
// verdicts were produced by an independent draft 2020-12 validator over the same schemas and
// instances.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kesto-core/tests/support/json_text.h"
#include "kesto-core/tools/args_schema.h"
#include "kesto-core/tools/json_schema.h"

namespace kesto::core {
namespace {

using json_schema::ValidationError;
using json_schema::Validator;
using nlohmann::json;

using testing::parse;

// Long inputs are written short: "@c*N" is the character c repeated N times, and
// {"@repeat": x, "n": N} a list of N copies of x.
json expand(json value) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        auto star = s.rfind('*');
        if (s.size() > 2 && s[0] == '@' && star != std::string::npos) {
            std::string unit = s.substr(1, star - 1);
            std::string out;
            for (int i = std::stoi(s.substr(star + 1)); i > 0; --i) out += unit;
            return out;
        }
        return value;
    }
    if (value.is_object() && value.contains("@repeat")) {
        json out = json::array();
        json element = expand(value["@repeat"]);
        for (int i = value["n"].get<int>(); i > 0; --i) out.push_back(element);
        return out;
    }
    if (value.is_structured()) {
        for (auto& element : value) element = expand(std::move(element));
    }
    return value;
}

ToolId tool_named(const std::string& name) {
    auto policy = tool_catalog::tool_policy(name);
    EXPECT_TRUE(policy.has_value()) << name;
    return policy ? policy->id : 0;
}

TEST(JsonSchemaValidator, ToolSchemaVerdicts) {
    struct Case {
        const char* tool;
        const char* instance;
        bool valid;
    };
    const Case cases[] = {
        {"date", R"({})", true},
        {"date", R"({"x":1})", false},
        {"date", R"([])", false},
        {"date", R"(null)", false},
        {"workspace_git_comparison_diff", R"({})", true},
        {"workspace_git_comparison_diff", R"({"path":""})", false},
        {"workspace_git_comparison_diff", R"({"path":"@a*4096"})", true},
        {"workspace_git_comparison_diff", R"({"path":"@a*4097"})", false},
        {"update_plan",
         R"({"plan":[{"step":"a","status":"pending"},{"step":"a","status":"pending"}]})", false},
        {"update_plan",
         R"({"plan":[{"step":"a","status":"pending"},{"step":"a","status":"pending"},{"step":"a","status":"pending"}]})",
         true},
        {"update_plan", R"({"plan":{"@repeat":{"step":"a","status":"pending"},"n":6}})", true},
        {"update_plan", R"({"plan":{"@repeat":{"step":"a","status":"pending"},"n":7}})", false},
        {"update_plan",
         R"({"plan":[{"step":"@a*241","status":"pending"},{"step":"@a*241","status":"pending"},{"step":"@a*241","status":"pending"}]})",
         false},
        {"update_plan",
         R"({"plan":[{"step":"@é*240","status":"inProgress"},{"step":"@é*240","status":"inProgress"},{"step":"@é*240","status":"inProgress"}]})",
         true},
        {"update_plan",
         R"({"plan":[{"step":"a","status":"done"},{"step":"a","status":"done"},{"step":"a","status":"done"}]})",
         false},
        {"update_plan",
         R"({"plan":[{"step":"a","status":"pending","extra":1},{"step":"a","status":"pending","extra":1},{"step":"a","status":"pending","extra":1}]})",
         false},
        {"workspace_read", R"({"items":[]})", false},
        {"workspace_read", R"({"items":{"@repeat":{"path":"a"},"n":9}})", false},
        {"workspace_read", R"({"items":[{"path":"a"}]})", true},
        {"workspace_read", R"({"items":[{"path":"a","revision":""}]})", false},
        {"workspace_read", R"({"items":[{"path":"a","startLine":10.0}]})", true},
        {"workspace_read", R"({"items":[{"path":"a","startLine":0}]})", false},
        {"workspace_read", R"({"items":[{"path":"a","startLine":1.5}]})", false},
        {"workspace_read", R"({"items":[{"path":"a","startLine":null}]})", false},
        {"workspace_list", R"({"path":""})", true},
        {"workspace_stat", R"({"path":""})", false},
        {"workspace_outline", R"({"path":""})", false},
        {"workspace_search", R"({"query":"q","path":"","contextLines":0})", true},
        {"workspace_search", R"({"query":"q","path":"","contextLines":21})", false},
        {"workspace_search", R"({"query":"q","path":"","limit":0})", false},
        {"workspace_search", R"({"query":"q","path":"","includeGlobs":{"@repeat":"*","n":17}})",
         false},
        {"workspace_search", R"({"query":"q","path":"","includeGlobs":[""]})", false},
        {"workspace_search", R"({"query":"q","path":"","mode":null})", false},
        {"workspace_search", R"({"query":"q","path":"","mode":"regex","caseMode":"smart"})", true},
        {"workspace_search", R"({"query":"q","path":"","paths":[]})", false},
        {"workspace_symbol_locations", R"({"kind":"definition","path":"a","symbol":"s","line":5})",
         false},
        {"workspace_symbol_locations",
         R"({"kind":"definition","path":"a","symbol":"s","character":5})", false},
        {"workspace_symbol_locations",
         R"({"kind":"definition","path":"a","symbol":"s","line":5,"character":1})", true},
        {"workspace_symbol_locations", R"({"kind":"definition","path":"a","symbol":"s"})", true},
        {"workspace_symbol_locations",
         R"({"kind":"definition","path":"a","symbol":"s","lineHint":3})", true},
        {"workspace_symbol_locations",
         R"({"kind":"definition","path":"a","symbol":"s","line":0,"character":1})", false},
        {"workspace_call_hierarchy", R"({"path":"a","symbol":"s","line":5,"character":null})",
         false},
        {"workspace_call_hierarchy", R"({"path":"a","symbol":"s","character":2})", false},
        {"workspace_git", R"({"arguments":[]})", false},
        {"workspace_git", R"({"arguments":{"@repeat":"a","n":64}})", true},
        {"workspace_git", R"({"arguments":{"@repeat":"a","n":65}})", false},
        {"workspace_git", R"({"arguments":[""]})", false},
        {"workspace_git", R"({"arguments":["@a*1025"]})", false},
        {"workspace_git", R"({"arguments":["log"],"maxBytes":262144})", true},
        {"workspace_git", R"({"arguments":["log"],"maxBytes":262145})", false},
        {"workspace_git", R"({"arguments":["log"],"maxBytes":1e+30})", false},
        {"load_skill", R"({"id":"kesto.git-review"})", true},
        {"load_skill", R"({"id":"other"})", false},
        {"load_skill", R"({"id":"kesto.git-review","resourceId":"@r*64"})", true},
        {"load_skill", R"({"id":"kesto.git-review","resourceId":"@r*65"})", false},
        {"load_skill", R"({"id":"kesto.git-review","resourceId":""})", false},
        {"workspace_replace_text",
         R"({"path":"a","expectedRevision":"sha256:0000000000000000000000000000000000000000000000000000000000000000","replacements":[]})",
         false},
        {"workspace_replace_text",
         R"({"path":"a","expectedRevision":"sha256:0000000000000000000000000000000000000000000000000000000000000000","replacements":{"@repeat":{"oldText":"x","newText":""},"n":17}})",
         false},
        {"workspace_replace_text",
         R"({"path":"a","expectedRevision":"sha256:0000000000000000000000000000000000000000000000000000000000000000","replacements":[{"oldText":"","newText":""}]})",
         false},
        {"workspace_replace_text",
         R"({"path":"a","expectedRevision":"sha256:0000000000000000000000000000000000000000000000000000000000000000","replacements":[{"oldText":"x","newText":""}]})",
         true},
        {"workspace_replace_text",
         R"({"path":"a","expectedRevision":"sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","replacements":[{"oldText":"x","newText":""}]})",
         false},
        {"workspace_replace_text",
         R"({"path":"a","expectedRevision":"sha256:000000000000000000000000000000000000000000000000000000000000000","replacements":[{"oldText":"x","newText":""}]})",
         false},
        {"workspace_replace_text",
         R"({"path":"a","expectedRevision":"sha256:00000000000000000000000000000000000000000000000000000000000000000","replacements":[{"oldText":"x","newText":""}]})",
         false},
        {"workspace_replace_text",
         R"({"path":"a","expectedRevision":"xsha256:0000000000000000000000000000000000000000000000000000000000000000","replacements":[{"oldText":"x","newText":""}]})",
         false},
        {"workspace_replace_text",
         R"({"path":"a","expectedRevision":"sha256:0000000000000000000000000000000000000000000000000000000000000000\n","replacements":[{"oldText":"x","newText":""}]})",
         false},
        // Above: "$" ends the text, as in ECMA-262; the reference verdict was produced by an engine
        // whose "$" also matches before a final line feed, which a revision must not carry.
        {"workspace_create_file", R"({"path":"a","content":""})", true},
        {"workspace_create_file", R"({"path":"a","content":"@😀*1048576"})", true},
        {"workspace_create_file", R"({"path":"a","content":"@a*1048577"})", false},
        {"delegate_investigation", R"({"summary":"@s*121","question":"q"})", false},
        {"delegate_investigation",
         R"({"summary":"s","question":"q","startingPaths":{"@repeat":"p","n":9}})", false},
        {"delegate_investigation", R"({"summary":"s","question":"q"})", true},
        {"submit_context_checkpoint",
         R"({"objective":{"text":"t","sourceMessageIds":["m"]},"userConstraints":[],"decisions":[],"rejectedAlternatives":[],"completedWork":[],"openQuestions":[],"nextActions":[]})",
         true},
        {"submit_context_checkpoint",
         R"({"objective":{"text":"t","sourceMessageIds":["m"]},"userConstraints":[],"decisions":[],"rejectedAlternatives":[],"completedWork":[],"openQuestions":[]})",
         false},
        {"submit_context_checkpoint",
         R"({"objective":{"text":"t","sourceMessageIds":["m"]},"userConstraints":[{"text":"t","sourceMessageIds":["m"],"extra":1}],"decisions":[],"rejectedAlternatives":[],"completedWork":[],"openQuestions":[],"nextActions":[]})",
         false},
        {"submit_context_checkpoint",
         R"({"objective":{"text":"t","sourceMessageIds":["m"]},"userConstraints":[{"text":"t"}],"decisions":[],"rejectedAlternatives":[],"completedWork":[],"openQuestions":[],"nextActions":[]})",
         false},
        {"submit_context_checkpoint",
         R"({"objective":{"text":"t","sourceMessageIds":["m"]},"userConstraints":[{"text":"t","sourceMessageIds":{"@repeat":"m","n":9}}],"decisions":[],"rejectedAlternatives":[],"completedWork":[],"openQuestions":[],"nextActions":[]})",
         false},
        {"submit_context_checkpoint",
         R"({"objective":{"text":"t","sourceMessageIds":["m"]},"userConstraints":[{"text":"","sourceMessageIds":["m"]}],"decisions":[],"rejectedAlternatives":[],"completedWork":[],"openQuestions":[],"nextActions":[]})",
         false},
        {"submit_context_checkpoint",
         R"({"objective":{"text":"@o*2049","sourceMessageIds":["m"]},"userConstraints":[],"decisions":[],"rejectedAlternatives":[],"completedWork":[],"openQuestions":[],"nextActions":[]})",
         false},
        {"submit_context_checkpoint",
         R"({"objective":{"text":"@o*2048","sourceMessageIds":["m"]},"userConstraints":[],"decisions":[],"rejectedAlternatives":[],"completedWork":[],"openQuestions":[],"nextActions":[]})",
         true},
        {"submit_context_checkpoint",
         R"({"objective":{"text":"t","sourceMessageIds":["m"]},"userConstraints":[],"decisions":[],"rejectedAlternatives":[],"completedWork":[{"text":"@o*1025","sourceMessageIds":["m"]}],"openQuestions":[],"nextActions":[]})",
         false},
        {"submit_context_checkpoint",
         R"({"objective":{"text":"t","sourceMessageIds":["m"]},"userConstraints":[],"decisions":[],"rejectedAlternatives":[{"text":"t","reason":"@r*513","sourceMessageIds":["m"]}],"completedWork":[],"openQuestions":[],"nextActions":[]})",
         false},
        {"submit_context_checkpoint",
         R"({"objective":{"text":"t","sourceMessageIds":["m"]},"userConstraints":[],"decisions":[],"rejectedAlternatives":[{"text":"t","reason":"@r*512","sourceMessageIds":["m"]}],"completedWork":[],"openQuestions":[],"nextActions":[]})",
         true},
        {"submit_context_checkpoint",
         R"({"objective":{"text":"t","sourceMessageIds":["m"]},"userConstraints":[],"decisions":[{"text":"t","status":"open","sourceMessageIds":["m"]}],"rejectedAlternatives":[],"completedWork":[],"openQuestions":[],"nextActions":[]})", false},
        {"submit_context_checkpoint",
         R"({"objective":{"text":"t","sourceMessageIds":["m"]},"userConstraints":[],"decisions":[{"text":"t","status":"resolved","sourceMessageIds":["m"]}],"rejectedAlternatives":[],"completedWork":[],"openQuestions":[],"nextActions":[]})",
         true},
    };
    for (const auto& c : cases) {
        json instance = expand(parse(c.instance));
        const Validator& validator = tool_args::argument_validator(tool_named(c.tool));
        EXPECT_EQ(validator.is_valid(instance), c.valid) << c.tool << " " << c.instance;
        EXPECT_EQ(validator.validate(instance).empty(), c.valid) << c.tool << " " << c.instance;
    }
}

TEST(JsonSchemaValidator, KeywordVerdicts) {
    struct Case {
        const char* schema;
        const char* instance;
        bool valid;
    };
    const Case cases[] = {
        {R"({"type":"integer"})", R"(10.0)", true},
        {R"({"type":"integer"})", R"(1.5)", false},
        {R"({"type":"integer"})", R"(-3)", true},
        {R"({"type":"number"})", R"(1)", true},
        {R"({"type":["string","null"]})", R"(null)", true},
        {R"({"type":["string","null"]})", R"(1)", false},
        {R"({"minimum":1})", R"(0.999)", false},
        {R"({"minimum":1})", R"("a")", true},
        {R"({"maximum":18446744073709551615})", R"(18446744073709551615)", true},
        {R"({"maximum":18446744073709551614})", R"(18446744073709551615)", false},
        {R"({"minimum":-5})", R"(-6)", false},
        {R"({"exclusiveMinimum":0})", R"(0)", false},
        {R"({"exclusiveMaximum":2})", R"(1.999)", true},
        {R"({"minLength":2})", R"("😀")", false},
        {R"({"maxLength":1})", R"("😀")", true},
        {R"({"maxLength":1})", R"("é")", false},
        {R"({"enum":[1,"a",null]})", R"(1.0)", true},
        {R"({"enum":[1,"a",null]})", R"("A")", false},
        {R"({"const":{"a":[1]}})", R"({"a":[1]})", true},
        {R"({"const":{"a":[1]}})", R"({"a":[2]})", false},
        {R"({"pattern":"b+"})", R"("abbc")", true},
        {R"({"pattern":"^b+$"})", R"("abbc")", false},
        {R"({"pattern":"^a"})", R"(5)", true},
        {R"({"items":{"type":"string"}})", R"(["a",1])", false},
        {R"({"items":false})", R"([])", true},
        {R"({"items":false})", R"([1])", false},
        {R"({"properties":{"a":{"type":"string"}},"additionalProperties":{"type":"integer"}})",
         R"({"a":"x","b":1})", true},
        {R"({"properties":{"a":{"type":"string"}},"additionalProperties":{"type":"integer"}})",
         R"({"a":"x","b":"y"})", false},
        {R"({"required":["a"]})", R"([])", true},
        {R"({"required":["a"]})", R"({"b":1})", false},
        {R"({"allOf":[{"minimum":1},{"maximum":3}]})", R"(4)", false},
        {R"({"anyOf":[{"type":"string"},{"minimum":3}]})", R"(2)", false},
        {R"({"anyOf":[{"type":"string"},{"minimum":3}]})", R"("x")", true},
        {R"({"oneOf":[{"minimum":1},{"maximum":3}]})", R"(2)", false},
        {R"({"oneOf":[{"minimum":1},{"maximum":3}]})", R"(5)", true},
        {R"({"not":{"type":"null"}})", R"(null)", false},
        {R"({"not":{"type":"null"}})", R"(0)", true},
        {R"(true)", R"({"any":1})", true},
        {R"(false)", R"(null)", false},
    };
    for (const auto& c : cases) {
        auto validator = Validator::compile(parse(c.schema));
        ASSERT_TRUE(validator.has_value()) << c.schema << ": " << validator.error();
        EXPECT_EQ(validator->is_valid(parse(c.instance)), c.valid) << c.schema << " " << c.instance;
    }
}

TEST(JsonSchemaValidator, ErrorsNameTheirPlaceInOrder) {
    auto validator = Validator::compile(parse(R"({
        "type": "object", "additionalProperties": false, "required": ["a", "z"],
        "properties": {"a": {"type": "array", "maxItems": 1, "items": {"type": "string"}},
                       "b~/c": {"type": "integer"}}})"));
    ASSERT_TRUE(validator.has_value());
    auto errors = validator->validate(parse(R"({"a": [1, "x", 2], "b~/c": "no", "q": 0})"));
    std::vector<std::string> locations;
    for (const auto& e : errors) locations.push_back(e.instance_location);
    EXPECT_EQ(locations, (std::vector<std::string>{"", "/a", "/a/0", "/a/2", "/b~0~1c", "/q"}));
    EXPECT_EQ(errors[0].message, "missing required property \"z\"");
    EXPECT_EQ(errors[5].message, "property \"q\" is not allowed");
    EXPECT_EQ(validator->validate(parse("null")),
              (std::vector<ValidationError>{{"", "expected object, found null"}}));
}

TEST(JsonSchemaValidator, RefusesWhatItCannotCheck) {
    struct Case {
        const char* schema;
        const char* error;
    };
    const Case cases[] = {
        {R"({"$ref": "#/$defs/x"})", "unsupported keyword \"$ref\" at /$ref"},
        {R"({"properties": {"a": {"patternProperties": {}}}})",
         "unsupported keyword \"patternProperties\" at /properties/a/patternProperties"},
        {R"({"pattern": "("})", "invalid pattern: missing ): ( at /pattern"},
        {R"({"type": "text"})", "unknown type \"text\" at /type"},
        {R"({"minLength": -1})", "expected a non-negative integer at /minLength"},
        {R"({"oneOf": []})", "expected a non-empty array of schemas at /oneOf"},
        {"3", "a schema must be an object or a boolean at /"},
    };
    for (const auto& c : cases) {
        auto compiled = Validator::compile(parse(c.schema));
        ASSERT_FALSE(compiled.has_value()) << c.schema;
        EXPECT_EQ(compiled.error(), c.error);
    }
}

}  // namespace
}  // namespace kesto::core
