#include "kesto-protocol/run.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kesto-support/json_reader.h"

namespace kesto::protocol {
namespace {

using nlohmann::json;

json params_parse(std::string_view text) {
    auto value = support::parse_json(text);
    EXPECT_TRUE(value) << "unparsable fixture: " << text;
    return value ? std::move(*value) : json();
}

// The reading fault of `value` as T, or "" when it reads.
template <class T>
std::string fault_of(json value) {
    auto record = read::from_json_value<T>(std::move(value));
    return record ? std::string() : record.error().display();
}

// ---------------------------------------------------------------------------------------------
// Fixtures: complete, valid parameters in object form.

constexpr std::string_view kModel = R"({
    "providerId": "p1", "providerName": "Provider", "apiType": "anthropic",
    "endpoint": "https://models.invalid/v1", "modelId": "m-1", "contextWindowTokens": 200000,
    "thinkingMode": "providerDefault", "reasoningEffort": "providerDefault",
    "authenticationMode": "apiKey", "imageInputEnabled": true})";

constexpr std::string_view kSettings = R"({
    "overlayGeneration": 3,
    "answerPreferences": {"evidenceDepth": "deep", "verbosity": "concise", "register": "plain",
                          "visualization": "avoid"},
    "workspaceWriteEnabled": false, "responseLanguage": "zh-Hans", "recordLlmLog": true,
    "requestPolicy": {"requestTimeoutMs": 120000, "streamIdleTimeoutMs": 60000,
                      "maxRequestRetries": 2},
    "exploration": {"maxConcurrent": 4}})";

json settings_with(std::string_view identifiers) {
    json out = params_parse(identifiers);
    out.update(params_parse(kSettings));
    out["model"] = params_parse(kModel);
    return out;
}

json start_json() {
    return settings_with(R"({"sessionId": "s1", "runId": "r1", "queryMessageId": "q1",
        "prompt": "Why?", "imageInputs": [], "scope": {"type": "workspace", "workspaceId": "w1"}})");
}
json revision_json() {
    return settings_with(R"({"sessionId": "s1", "runId": "r2", "queryMessageId": "q2",
        "targetMessageId": "q1", "prompt": "Why not?"})");
}
json continuation_json() {
    return settings_with(
        R"({"sessionId": "s1", "runId": "r2", "controlId": "c1", "interruptedRunId": "r1"})");
}

// The object as an array in the order of `keys`.
json as_array(const json& object, std::initializer_list<const char*> keys) {
    json out = json::array();
    for (const char* key : keys) out.push_back(object.at(key));
    return out;
}
json start_array() {
    return as_array(start_json(),
                    {"sessionId", "runId", "queryMessageId", "prompt", "imageInputs", "scope",
                     "overlayGeneration", "model", "answerPreferences", "workspaceWriteEnabled",
                     "responseLanguage", "recordLlmLog", "requestPolicy", "exploration"});
}
json model_array() {
    json model = params_parse(kModel);
    model["tokenPricing"] = nullptr;
    return as_array(model, {"providerId", "providerName", "apiType", "endpoint", "modelId",
                            "contextWindowTokens", "tokenPricing", "thinkingMode",
                            "reasoningEffort", "authenticationMode", "imageInputEnabled"});
}
void truncate(json& array, std::size_t length) {
    while (array.size() > length) array.erase(array.size() - 1);
}

constexpr const char* kStartKeys =
    "`sessionId`, `runId`, `queryMessageId`, `prompt`, `imageInputs`, `scope`, "
    "`overlayGeneration`, `model`, `answerPreferences`, `workspaceWriteEnabled`, "
    "`responseLanguage`, `recordLlmLog`, `requestPolicy`, `exploration`, `budget`";

using Edit = std::function<void(json&)>;

struct ReadCase {
    const char* name;
    json (*base)();
    Edit edit;
    std::string (*read)(json);
    std::string fault;  // "" when the value reads
};

void expect_faults(const std::vector<ReadCase>& cases) {
    for (const ReadCase& c : cases) {
        json value = c.base();
        c.edit(value);
        EXPECT_EQ(c.read(value), c.fault) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading: run start and its settings records

TEST(RunStartParamsReading, ObjectFormReadsEveryMember) {
    auto params = read::from_json_value<RunStartParams>(start_json());
    ASSERT_TRUE(params) << params.error().display();
    EXPECT_EQ(params->session_id, "s1");
    EXPECT_EQ(params->prompt, "Why?");
    EXPECT_EQ(params->scope.type, ScopeKind::Workspace);
    EXPECT_EQ(params->settings.overlay_generation, 3u);
    EXPECT_EQ(params->settings.model.api_type, ModelApiType::Anthropic);
    EXPECT_EQ(params->settings.model.context_window_tokens, 200000u);
    EXPECT_FALSE(params->settings.model.token_pricing);
    EXPECT_TRUE(params->settings.model.image_input_enabled);
    EXPECT_EQ(params->settings.answer_preferences.evidence_depth, AnswerEvidenceDepth::Deep);
    EXPECT_EQ(params->settings.answer_preferences.answer_register, AnswerRegister::Plain);
    EXPECT_EQ(params->settings.answer_preferences.visualization, AnswerVisualization::Avoid);
    EXPECT_EQ(params->settings.response_language, ResponseLanguage::ZhHans);
    EXPECT_TRUE(params->settings.record_llm_log);
    EXPECT_EQ(params->settings.request_policy.stream_idle_timeout_ms, 60000u);
    EXPECT_EQ(params->settings.exploration.max_concurrent, 4u);
    EXPECT_EQ(params->settings.budget, (RunBudget{1'200'000, 120, 1'000'000}));

    // The array form without its last position reads the same record.
    auto positional = read::from_json_value<RunStartParams>(start_array());
    ASSERT_TRUE(positional) << positional.error().display();
    EXPECT_EQ(*positional, *params);
}

TEST(RunStartParamsReading, DefaultsAndNullablePricing) {
    struct Case {
        const char* name;
        Edit edit;
        RunBudget budget;
        std::optional<TokenPricing> pricing;
    };
    const RunBudget defaults{};
    const std::vector<Case> cases = {
        {"partial budget",
         [](json& j) {
             j["budget"] = {{"maxModelTurns", 40}};
         },
         {1'200'000, 40, 1'000'000},
         std::nullopt},
        {"empty object budget", [](json& j) { j["budget"] = json::object(); }, defaults, {}},
        {"empty array budget", [](json& j) { j["budget"] = json::array(); }, defaults, {}},
        {"positional budget",
         [](json& j) {
             j["budget"] = {5, 6};
         },
         {5, 6, 1'000'000},
         {}},
        {"null pricing", [](json& j) { j["model"]["tokenPricing"] = nullptr; }, defaults, {}},
        {"positional pricing",
         [](json& j) {
             j["model"]["tokenPricing"] = {1, 2, 3, 4};
         },
         defaults, TokenPricing{1, 2, 3, 4}},
        {"positional model, null pricing",
         [](json& j) { j["model"] = model_array(); },
         defaults,
         {}},
    };
    for (const Case& c : cases) {
        json value = start_json();
        c.edit(value);
        auto params = read::from_json_value<RunStartParams>(std::move(value));
        ASSERT_TRUE(params) << c.name << ": " << params.error().display();
        EXPECT_EQ(params->settings.budget, c.budget) << c.name;
        EXPECT_EQ(params->settings.model.token_pricing, c.pricing) << c.name;
    }
}

TEST(RunStartParamsReading, EnumerationsReadInBothForms) {
    json value = start_json();
    value["model"]["apiType"] = {{"openaiResponses", nullptr}};
    value["model"]["reasoningEffort"] = "xhigh";
    auto params = read::from_json_value<RunStartParams>(std::move(value));
    ASSERT_TRUE(params) << params.error().display();
    EXPECT_EQ(params->settings.model.api_type, ModelApiType::OpenAiResponses);
    EXPECT_EQ(params->settings.model.reasoning_effort, ModelReasoningEffort::XHigh);
}

TEST(RunStartParamsReading, Faults) {
    auto read = fault_of<RunStartParams>;
    auto start = start_json;
    expect_faults({
        {"params null", start, [](json& j) { j = nullptr; }, read,
         "invalid type: null, expected struct RunStartParams"},
        {"empty object", start, [](json& j) { j = json::object(); }, read,
         "missing field `sessionId`"},
        {"prompt and model missing", start,
         [](json& j) {
             j.erase("prompt");
             j.erase("model");
         },
         read, "missing field `prompt`"},
        {"scope missing", start, [](json& j) { j.erase("scope"); }, read, "missing field `scope`"},
        {"unknown key", start, [](json& j) { j["extra"] = 1; }, read,
         std::string("unknown field `extra`, expected one of ") + kStartKeys},
        {"array of 15 with budget", start,
         [](json& j) {
             j = start_array();
             j.push_back(json::object());
         },
         read, ""},
        {"array of 13", start,
         [](json& j) {
             j = start_array();
             truncate(j, 13);
         },
         read, "invalid length 13, expected struct RunStartParams with 15 elements"},
        {"array of 16", start,
         [](json& j) {
             j = start_array();
             j.push_back(json::object());
             j.push_back(1);
         },
         read, "invalid length 16, expected fewer elements in array"},
        {"budget null", start, [](json& j) { j["budget"] = nullptr; }, read,
         "invalid type: null, expected struct RunBudget"},
        {"budget member null", start,
         [](json& j) {
             j["budget"] = {{"maxWallTimeMs", nullptr}};
         },
         read, "invalid type: null, expected u64"},
        {"budget unknown key", start,
         [](json& j) {
             j["budget"] = {{"extra", 1}};
         },
         read,
         "unknown field `extra`, expected one of `maxWallTimeMs`, `maxModelTurns`, "
         "`maxInputTokens`"},
        {"budget array of 4", start,
         [](json& j) {
             j["budget"] = {1, 2, 3, 4};
         },
         read, "invalid length 4, expected fewer elements in array"},
        {"exploration empty array", start, [](json& j) { j["exploration"] = json::array(); }, read,
         "invalid length 0, expected struct ExplorationConfig with 1 element"},
        {"exploration unknown key", start, [](json& j) { j["exploration"]["extra"] = 1; }, read,
         "unknown field `extra`, expected `maxConcurrent`"},
        {"maxConcurrent 256", start, [](json& j) { j["exploration"]["maxConcurrent"] = 256; }, read,
         "invalid value: integer `256`, expected u8"},
        {"maxConcurrent 200 is the validation's", start,
         [](json& j) { j["exploration"]["maxConcurrent"] = 200; }, read, ""},
        {"requestTimeoutMs 1 is the validation's", start,
         [](json& j) { j["requestPolicy"]["requestTimeoutMs"] = 1; }, read, ""},
        {"maxRequestRetries above u32", start,
         [](json& j) { j["requestPolicy"]["maxRequestRetries"] = 4294967296ULL; }, read,
         "invalid value: integer `4294967296`, expected u32"},
        {"requestPolicy short array", start,
         [](json& j) {
             j["requestPolicy"] = {30000, 5000};
         },
         read, "invalid length 2, expected struct ModelRequestPolicy with 3 elements"},
        {"pricing empty object", start,
         [](json& j) { j["model"]["tokenPricing"] = json::object(); }, read,
         "missing field `inputMicrousdPerMillion`"},
        {"pricing short array", start,
         [](json& j) {
             j["model"]["tokenPricing"] = {1, 2, 3};
         },
         read, "invalid length 3, expected struct TokenPricing with 4 elements"},
        {"pricing as float", start,
         [](json& j) {
             j["model"]["tokenPricing"] = {1, 2, 3, 4.5};
         },
         read, "invalid type: floating point `4.5`, expected u64"},
        {"imageInputs null", start, [](json& j) { j["imageInputs"] = nullptr; }, read,
         "invalid type: null, expected a sequence"},
        {"imageInputs missing", start, [](json& j) { j.erase("imageInputs"); }, read,
         "missing field `imageInputs`"},
        {"workspaceWriteEnabled as text", start,
         [](json& j) { j["workspaceWriteEnabled"] = "true"; }, read,
         "invalid type: string \"true\", expected a boolean"},
        {"overlayGeneration negative", start, [](json& j) { j["overlayGeneration"] = -1; }, read,
         "invalid value: integer `-1`, expected u64"},
        {"answerPreferences sorts before budget", start,
         [](json& j) {
             j["answerPreferences"]["verbosity"] = "deep";
             j["budget"] = nullptr;
         },
         read, "unknown variant `deep`, expected one of `concise`, `balanced`, `detailed`"},
        {"answerPreferences short array", start,
         [](json& j) {
             j["answerPreferences"] = {"quick", "concise", "plain"};
         },
         read, "invalid length 3, expected struct AnswerPreferences with 4 elements"},
        {"responseLanguage case", start, [](json& j) { j["responseLanguage"] = "zh-hans"; }, read,
         "unknown variant `zh-hans`, expected `en` or `zh-Hans`"},
        {"model null", start, [](json& j) { j["model"] = nullptr; }, read,
         "invalid type: null, expected struct ModelSelection"},
        {"model unknown key", start, [](json& j) { j["model"]["extra"] = 1; }, read,
         "unknown field `extra`, expected one of `providerId`, `providerName`, `apiType`, "
         "`endpoint`, `modelId`, `contextWindowTokens`, `tokenPricing`, `thinkingMode`, "
         "`reasoningEffort`, `authenticationMode`, `imageInputEnabled`"},
        {"model array ending before position 7", start,
         [](json& j) {
             j["model"] = model_array();
             truncate(j["model"], 6);
         },
         read, "invalid length 7, expected struct ModelSelection with 11 elements"},
        {"model array of 12", start,
         [](json& j) {
             j["model"] = model_array();
             j["model"].push_back(1);
         },
         read, "invalid length 12, expected fewer elements in array"},
        {"authenticationMode case", start,
         [](json& j) { j["model"]["authenticationMode"] = "ApiKey"; }, read,
         "unknown variant `ApiKey`, expected `apiKey` or `oauth`"},
        {"reasoningEffort unknown", start, [](json& j) { j["model"]["reasoningEffort"] = "ultra"; },
         read,
         "unknown variant `ultra`, expected one of `providerDefault`, `none`, `minimal`, `low`, "
         "`medium`, `high`, `xhigh`, `max`"},
        {"thinkingMode null", start, [](json& j) { j["model"]["thinkingMode"] = nullptr; }, read,
         "invalid type: null, expected string or map"},
        {"apiType single-key form with a value", start,
         [](json& j) {
             j["model"]["apiType"] = {{"openai", true}};
         },
         read, "invalid type: boolean `true`, expected unit"},
    });
}

// ---------------------------------------------------------------------------------------------
// Reading: scope and images

json workspace_scope() {
    return params_parse(R"({"type": "workspace", "workspaceId": "w1"})");
}
json image_json() {
    return params_parse(R"({"attachmentId": "a1", "mediaType": "image/png", "width": 2, "height": 3,
        "byteSize": 4, "sha256": "00", "dataBase64": "AAAAAAAA"})");
}

TEST(RunScopeReading, ObjectAndArrayFormsWithDefaults) {
    const RunScope expected{ScopeKind::Workspace, "w1",         std::nullopt,
                            std::nullopt,         std::nullopt, {}};
    const char* forms[] = {
        R"({"type": "workspace", "workspaceId": "w1"})",
        R"(["workspace", "w1"])",
        R"(["workspace", "w1", null, null, null, []])",
        R"({"type": "workspace", "workspaceId": "w1", "note": {"any": [1]}})",
        R"({"type": "workspace", "workspaceId": "w1", "path": null, "range": null,
            "revision": null, "items": []})",
    };
    for (const char* form : forms) {
        auto scope = read::from_json_value<RunScope>(params_parse(form));
        ASSERT_TRUE(scope) << form << ": " << scope.error().display();
        EXPECT_EQ(*scope, expected) << form;
    }
}

TEST(RunScopeReading, KeepsRevisionAsGivenAndReadsNestedItems) {
    auto scope =
        read::from_json_value<RunScope>(params_parse(R"({"type": "set", "workspaceId": "w1",
        "revision": 7, "items": [
            {"type": "gitComparison", "workspaceId": "w1", "revision": {"mode": "direct"}},
            ["selection", "w1", "a.txt", [[1, 2], {"line": 3, "character": 4, "x": 0}]]]})"));
    ASSERT_TRUE(scope) << scope.error().display();
    EXPECT_EQ(scope->revision, json(7));
    ASSERT_EQ(scope->items.size(), 2u);
    EXPECT_EQ(scope->items[0].revision, params_parse(R"({"mode": "direct"})"));
    EXPECT_EQ(scope->items[1].path, "a.txt");
    EXPECT_EQ(scope->items[1].range, (SourceRange{{1, 2}, {3, 4}}));
}

TEST(RunScopeReading, Faults) {
    auto read = fault_of<RunScope>;
    auto scope = workspace_scope;
    expect_faults({
        {"null", scope, [](json& j) { j = nullptr; }, read,
         "invalid type: null, expected struct RunScope"},
        {"type missing", scope, [](json& j) { j.erase("type"); }, read, "missing field `type`"},
        {"both missing: type first", scope, [](json& j) { j = json::object(); }, read,
         "missing field `type`"},
        {"workspaceId missing", scope, [](json& j) { j.erase("workspaceId"); }, read,
         "missing field `workspaceId`"},
        {"workspaceId visited before type is missed", scope,
         [](json& j) {
             j = {{"workspaceId", 5}};
         },
         read, "invalid type: integer `5`, expected a string"},
        {"array of 1", scope, [](json& j) { j = {"workspace"}; }, read,
         "invalid length 1, expected struct RunScope with 6 elements"},
        {"array of 7", scope,
         [](json& j) { j = {"workspace", "w1", nullptr, nullptr, nullptr, json::array(), 1}; },
         read, "invalid length 7, expected fewer elements in array"},
        {"items null", scope, [](json& j) { j["items"] = nullptr; }, read,
         "invalid type: null, expected a sequence"},
        {"items object", scope, [](json& j) { j["items"] = json::object(); }, read,
         "invalid type: map, expected a sequence"},
        {"path number", scope, [](json& j) { j["path"] = 1; }, read,
         "invalid type: integer `1`, expected a string"},
        {"type unknown", scope, [](json& j) { j["type"] = "folder"; }, read,
         "unknown variant `folder`, expected one of `none`, `selection`, `file`, `directory`, "
         "`workspace`, `gitComparison`, `set`"},
        {"second item lacks workspaceId", scope,
         [](json& j) {
             j["type"] = "set";
             j["items"] = {{{"type", "file"}, {"workspaceId", "w1"}, {"path", "a"}},
                           {{"type", "file"}, {"path", "b"}}};
         },
         read, "missing field `workspaceId`"},
        {"range of three positions", scope,
         [](json& j) {
             j["range"] = {{1, 2}, {3, 4}, {5, 6}};
         },
         read, "invalid length 3, expected fewer elements in array"},
        {"range of one position", scope,
         [](json& j) {
             j["range"] = {{1, 2}};
         },
         read, "invalid length 1, expected struct SourceRange with 2 elements"},
        {"range end missing", scope,
         [](json& j) {
             j["range"] = {{"start", {1, 2}}};
         },
         read, "missing field `end`"},
        {"position negative", scope,
         [](json& j) {
             j["range"] = {{"start", {-1, 2}}, {"end", {3, 4}}};
         },
         read, "invalid value: integer `-1`, expected u32"},
        {"position too short", scope,
         [](json& j) {
             j["range"] = {{1}, {3, 4}};
         },
         read, "invalid length 1, expected struct Position with 2 elements"},
        {"shape rules are not the reader's", scope,
         [](json& j) {
             j["type"] = "selection";
             j["items"] = json::array({json::array({"set", "w2"})});
         },
         read, ""},
    });
}

TEST(ImageInputReading, Faults) {
    auto read = fault_of<ImageInput>;
    auto image = image_json;
    expect_faults({
        {"valid", image, [](json&) {}, read, ""},
        {"any media type and digest", image,
         [](json& j) {
             j["mediaType"] = "";
             j["sha256"] = "ABC";
         },
         read, ""},
        {"dataBase64 missing", image, [](json& j) { j.erase("dataBase64"); }, read,
         "missing field `dataBase64`"},
        {"unknown key", image, [](json& j) { j["extra"] = 1; }, read,
         "unknown field `extra`, expected one of `attachmentId`, `mediaType`, `width`, `height`, "
         "`byteSize`, `sha256`, `dataBase64`"},
        {"width negative", image, [](json& j) { j["width"] = -1; }, read,
         "invalid value: integer `-1`, expected u32"},
        {"width above u32", image, [](json& j) { j["width"] = 4294967296ULL; }, read,
         "invalid value: integer `4294967296`, expected u32"},
        {"byteSize fraction", image, [](json& j) { j["byteSize"] = 2.5; }, read,
         "invalid type: floating point `2.5`, expected u64"},
        {"sha256 null", image, [](json& j) { j["sha256"] = nullptr; }, read,
         "invalid type: null, expected a string"},
        {"array of 6", image, [](json& j) { j = {"a1", "image/png", 2, 3, 4, "00"}; }, read,
         "invalid length 6, expected struct ImageInput with 7 elements"},
        {"array of 7", image, [](json& j) { j = {"a1", "image/png", 2, 3, 4, "00", "AAAA"}; }, read,
         ""},
    });
}

TEST(ImageInputReading, ListReportsOnlyTheFaultyElement) {
    auto read = fault_of<RunStartParams>;
    auto start = start_json;
    expect_faults({
        {"third element faulty", start,
         [](json& j) {
             json bad = image_json();
             bad["height"] = "3";
             j["imageInputs"] = {image_json(), image_json(), bad, nullptr};
         },
         read, "invalid type: string \"3\", expected u32"},
        {"element null", start, [](json& j) { j["imageInputs"] = {nullptr}; }, read,
         "invalid type: null, expected struct ImageInput"},
        {"scope null", start, [](json& j) { j["scope"] = nullptr; }, read,
         "invalid type: null, expected struct RunScope"},
    });
}

// ---------------------------------------------------------------------------------------------
// Reading: run control

json cancel_json() {
    return params_parse(R"({"sessionId": "s1", "runId": "r1", "reason": "user"})");
}
json aside_json() {
    return params_parse(
        R"({"workspaceId": "w1", "sessionId": "s1", "asideId": "a1", "prompt": "Hm?"})");
}
json aside_cancel_json() {
    return params_parse(R"({"sessionId": "s1", "asideId": "a1"})");
}

json revision_array() {
    return as_array(revision_json(),
                    {"sessionId", "runId", "queryMessageId", "targetMessageId", "prompt",
                     "overlayGeneration", "model", "answerPreferences", "workspaceWriteEnabled",
                     "responseLanguage", "recordLlmLog", "requestPolicy", "exploration"});
}
json continuation_array() {
    return as_array(continuation_json(),
                    {"sessionId", "runId", "controlId", "interruptedRunId", "overlayGeneration",
                     "model", "answerPreferences", "workspaceWriteEnabled", "responseLanguage",
                     "recordLlmLog", "requestPolicy", "exploration"});
}

TEST(RunControlParamsReading, Faults) {
    auto cancel = fault_of<RunCancelParams>;
    auto continuation = fault_of<RunContinuationStartParams>;
    auto revision = fault_of<QueryRevisionStartParams>;
    auto aside = fault_of<AsideStartParams>;
    auto aside_cancel = fault_of<AsideCancelParams>;
    expect_faults({
        {"cancel without params", cancel_json, [](json& j) { j = nullptr; }, cancel,
         "invalid type: null, expected struct RunCancelParams"},
        {"cancel skips unknown keys", cancel_json, [](json& j) { j["note"] = 1; }, cancel, ""},
        {"cancel lacks reason", cancel_json, [](json& j) { j.erase("reason"); }, cancel,
         "missing field `reason`"},
        {"cancel reason null", cancel_json, [](json& j) { j["reason"] = nullptr; }, cancel,
         "invalid type: null, expected a string"},
        {"cancel reason empty", cancel_json, [](json& j) { j["reason"] = ""; }, cancel, ""},
        {"cancel array of 2", cancel_json,
         [](json& j) {
             j = {"s1", "r1"};
         },
         cancel, "invalid length 2, expected struct RunCancelParams with 3 elements"},

        {"continuation lacks controlId and model", continuation_json,
         [](json& j) {
             j.erase("controlId");
             j.erase("model");
         },
         continuation, "missing field `controlId`"},
        {"continuation array of 12", continuation_json, [](json& j) { j = continuation_array(); },
         continuation, ""},
        {"continuation array of 11", continuation_json,
         [](json& j) {
             j = continuation_array();
             truncate(j, 11);
         },
         continuation,
         "invalid length 11, expected struct RunContinuationStartParams with 13 elements"},
        {"continuation carries no scope", continuation_json,
         [](json& j) { j["scope"] = workspace_scope(); }, continuation,
         "unknown field `scope`, expected one of `sessionId`, `runId`, `controlId`, "
         "`interruptedRunId`, `overlayGeneration`, `model`, `answerPreferences`, "
         "`workspaceWriteEnabled`, `responseLanguage`, `recordLlmLog`, `requestPolicy`, "
         "`exploration`, `budget`"},
        {"continuation budget null", continuation_json, [](json& j) { j["budget"] = nullptr; },
         continuation, "invalid type: null, expected struct RunBudget"},
        {"continuation same run reads", continuation_json,
         [](json& j) { j["interruptedRunId"] = j["runId"]; }, continuation, ""},

        {"revision lacks targetMessageId", revision_json,
         [](json& j) { j.erase("targetMessageId"); }, revision, "missing field `targetMessageId`"},
        {"revision carries no scope", revision_json,
         [](json& j) { j["scope"] = workspace_scope(); }, revision,
         "unknown field `scope`, expected one of `sessionId`, `runId`, `queryMessageId`, "
         "`targetMessageId`, `prompt`, `overlayGeneration`, `model`, `answerPreferences`, "
         "`workspaceWriteEnabled`, `responseLanguage`, `recordLlmLog`, `requestPolicy`, "
         "`exploration`, `budget`"},
        {"revision array of 13", revision_json, [](json& j) { j = revision_array(); }, revision,
         ""},
        {"revision array of 12", revision_json,
         [](json& j) {
             j = revision_array();
             truncate(j, 12);
         },
         revision, "invalid length 12, expected struct QueryRevisionStartParams with 14 elements"},
        {"revision array of 15", revision_json,
         [](json& j) {
             j = revision_array();
             j.push_back(json::object());
             j.push_back(json::object());
         },
         revision, "invalid length 15, expected fewer elements in array"},

        {"aside unknown key", aside_json, [](json& j) { j["extra"] = 1; }, aside,
         "unknown field `extra`, expected one of `workspaceId`, `sessionId`, `asideId`, `prompt`"},
        {"aside prompt number", aside_json, [](json& j) { j["prompt"] = 5; }, aside,
         "invalid type: integer `5`, expected a string"},
        {"aside array of 3", aside_json,
         [](json& j) {
             j = {"w1", "s1", "a1"};
         },
         aside, "invalid length 3, expected struct AsideStartParams with 4 elements"},

        {"aside cancel unknown key", aside_cancel_json, [](json& j) { j["note"] = 1; },
         aside_cancel, "unknown field `note`, expected `sessionId` or `asideId`"},
        {"aside cancel array of 3", aside_cancel_json,
         [](json& j) {
             j = {"s1", "a1", "x"};
         },
         aside_cancel, "invalid length 3, expected fewer elements in array"},
        {"aside cancel array of 1", aside_cancel_json, [](json& j) { j = {"s1"}; }, aside_cancel,
         "invalid length 1, expected struct AsideCancelParams with 2 elements"},
    });
}

TEST(RunControlParamsReading, AbsentBudgetTakesTheDefault) {
    auto continuation = read::from_json_value<RunContinuationStartParams>(continuation_json());
    ASSERT_TRUE(continuation) << continuation.error().display();
    EXPECT_EQ(continuation->settings.budget, (RunBudget{1'200'000, 120, 1'000'000}));
    EXPECT_EQ(continuation->control_id, "c1");
    EXPECT_EQ(continuation->interrupted_run_id, "r1");

    auto revision = read::from_json_value<QueryRevisionStartParams>(revision_array());
    ASSERT_TRUE(revision) << revision.error().display();
    EXPECT_EQ(revision->settings.budget, (RunBudget{1'200'000, 120, 1'000'000}));
    EXPECT_EQ(revision->target_message_id, "q1");
    EXPECT_EQ(revision->prompt, "Why not?");
}

// ---------------------------------------------------------------------------------------------
// Validation

ModelSelection valid_model() {
    ModelSelection m;
    m.provider_id = "p1";
    m.provider_name = "Provider";
    m.api_type = ModelApiType::Anthropic;
    m.endpoint = "https://models.invalid/v1";
    m.model_id = "m-1";
    m.context_window_tokens = 200000;
    m.image_input_enabled = true;
    return m;
}

// `byte_size` bytes with a Base64 text of the matching length.
ImageInput image(std::uint64_t byte_size = 3) {
    return ImageInput{"a1",
                      "image/png",
                      640,
                      480,
                      byte_size,
                      std::string(64, 'f'),
                      std::string((byte_size + 2) / 3 * 4, 'A')};
}

RunScope scope_of(ScopeKind type, std::optional<std::string> path = std::nullopt) {
    RunScope s;
    s.type = type;
    s.workspace_id = "w1";
    s.path = std::move(path);
    return s;
}

json comparison(std::string_view base_kind, std::optional<std::string> base_oid,
                std::string_view head_kind, std::optional<std::string> head_oid) {
    auto tree = [](std::string_view kind, const std::optional<std::string>& oid) {
        json out = {{"kind", kind}, {"label", "label"}};
        if (oid) out["oid"] = *oid;
        return out;
    };
    return {{"mode", "direct"},
            {"base", tree(base_kind, base_oid)},
            {"head", tree(head_kind, head_oid)}};
}
const std::string kOid40(40, 'a');
const std::string kOid64(64, '0');

RunScope git_scope(json revision = comparison("commit", kOid40, "commit", kOid64)) {
    RunScope s = scope_of(ScopeKind::GitComparison);
    s.revision = std::move(revision);
    return s;
}

RunScope set_of(std::vector<RunScope> items) {
    RunScope s = scope_of(ScopeKind::Set);
    s.items = std::move(items);
    return s;
}

RunStartParams valid_start() {
    RunStartParams p;
    p.session_id = "s1";
    p.run_id = "r1";
    p.query_message_id = "q1";
    p.prompt = "Why?";
    p.scope = scope_of(ScopeKind::Workspace);
    p.settings.model = valid_model();
    p.settings.request_policy = {120000, 60000, 2};
    p.settings.exploration = {4};
    return p;
}

template <class T>
struct RunValidationCase {
    const char* name;
    std::function<void(T&)> edit;
    std::string_view message;  // "" when valid
};

template <class T>
void expect_messages(T (*base)(), const std::vector<RunValidationCase<T>>& cases) {
    for (const auto& c : cases) {
        T params = base();
        c.edit(params);
        EXPECT_EQ(params.validate().text(), c.message) << c.name;
    }
}

constexpr std::string_view kIdentifiers =
    "sessionId, runId, and queryMessageId must be valid durable identifiers";
constexpr std::string_view kModelNames = "providerId, providerName, and modelId must be valid";
constexpr std::string_view kEndpoint =
    "model endpoint must be non-empty and at most 2048 characters";
constexpr std::string_view kContext =
    "contextWindowTokens must be between 4096 and the hard input-token limit";
constexpr std::string_view kThinking =
    "Responses and Anthropic models require provider-default thinking";
constexpr std::string_view kAnthropicEffort =
    "Anthropic effort must be providerDefault, low, medium or high";
constexpr std::string_view kCombined = "Explicit reasoning effort and thinking cannot be combined";
constexpr std::string_view kPricing = "token pricing exceeds the supported USD range";
constexpr std::string_view kGatewayOpenAi =
    "Orvanel provider does not support OpenAI Chat Completions";
constexpr std::string_view kOAuth = "OAuth authentication requires the built-in Orvanel provider";
constexpr std::string_view kTimeout = "requestTimeoutMs is outside the supported range";
constexpr std::string_view kIdle = "streamIdleTimeoutMs is outside the supported range";
constexpr std::string_view kRetries = "maxRequestRetries is outside the supported range";
constexpr std::string_view kConcurrent = "exploration.maxConcurrent must be between 0 and 8";
constexpr std::string_view kDimensions = "image dimensions exceed the supported limit";
constexpr std::string_view kByteSize = "image byteSize exceeds the supported limit";
constexpr std::string_view kData = "image dataBase64 length does not match byteSize";
constexpr std::string_view kDigest = "image sha256 must be 64 lowercase hexadecimal characters";
constexpr std::string_view kSetShape = "set scope requires 1-64 items and no path/range";
constexpr std::string_view kTopLevel =
    "none/workspace scope cannot be nested or carry path/range/items";
constexpr std::string_view kRevision = "Git comparison scope requires a valid revision descriptor";
constexpr std::string_view kFixedBase = "Git comparison requires a fixed base and a commit head";
constexpr std::string_view kCommitOid = "Git commit tree requires a full object ID";
constexpr std::string_view kTreeOid = "working-tree/empty-tree targets cannot carry an object ID";
constexpr std::string_view kLabel = "Git comparison labels must contain 1-240 characters";

TEST(RunStartParamsValidation, SharedRunChecks) {
    const std::string gateway(kOrvanelGatewayBaseUrl);
    expect_messages<RunStartParams>(
        valid_start,
        {
            {"valid", [](RunStartParams&) {}, ""},
            {"session not durable", [](auto& p) { p.session_id = "s/1"; }, kIdentifiers},
            {"run of 100 bytes", [](auto& p) { p.run_id = std::string(100, 'r'); }, ""},
            {"run of 101 bytes", [](auto& p) { p.run_id = std::string(101, 'r'); }, kIdentifiers},
            {"query message empty", [](auto& p) { p.query_message_id = ""; }, kIdentifiers},
            {"identifiers before prompt",
             [](auto& p) {
                 p.session_id = "..";
                 p.prompt = "";
             },
             kIdentifiers},
            {"prompt of spaces and line breaks", [](auto& p) { p.prompt = " \n\t\r\n "; },
             "prompt must not be empty"},
            {"prompt of Unicode spaces", [](auto& p) { p.prompt = "\u3000\u00a0\u2028"; },
             "prompt must not be empty"},
            {"zero width space is no white space", [](auto& p) { p.prompt = "\u200b"; }, ""},
            {"providerId of 200 bytes",
             [](auto& p) { p.settings.model.provider_id = std::string(200, 'p'); }, ""},
            {"providerId of 201 bytes",
             [](auto& p) { p.settings.model.provider_id = std::string(201, 'p'); }, kModelNames},
            {"providerName of 100 bytes",
             [](auto& p) { p.settings.model.provider_name = std::string(100, 'n'); }, ""},
            {"providerName over 100 bytes untrimmed",
             [](auto& p) { p.settings.model.provider_name = " " + std::string(99, 'n') + " "; },
             kModelNames},
            {"providerName blank", [](auto& p) { p.settings.model.provider_name = " \t"; },
             kModelNames},
            {"modelId of 201 bytes",
             [](auto& p) { p.settings.model.model_id = std::string(201, 'm'); }, kModelNames},
            {"endpoint of 2048 bytes",
             [](auto& p) { p.settings.model.endpoint = std::string(2048, 'e'); }, ""},
            {"endpoint of 2049 bytes",
             [](auto& p) { p.settings.model.endpoint = std::string(2049, 'e'); }, kEndpoint},
            {"endpoint blank", [](auto& p) { p.settings.model.endpoint = "  "; }, kEndpoint},
            {"context 4095", [](auto& p) { p.settings.model.context_window_tokens = 4095; },
             kContext},
            {"context 4096", [](auto& p) { p.settings.model.context_window_tokens = 4096; }, ""},
            {"context 10000000",
             [](auto& p) { p.settings.model.context_window_tokens = 10'000'000; }, ""},
            {"context 10000001",
             [](auto& p) { p.settings.model.context_window_tokens = 10'000'001; }, kContext},
            {"anthropic with thinking disabled",
             [](auto& p) { p.settings.model.thinking_mode = ModelThinkingMode::Disabled; },
             kThinking},
            {"responses with thinking enabled",
             [](auto& p) {
                 p.settings.model.api_type = ModelApiType::OpenAiResponses;
                 p.settings.model.thinking_mode = ModelThinkingMode::Enabled;
             },
             kThinking},
            {"anthropic effort max",
             [](auto& p) { p.settings.model.reasoning_effort = ModelReasoningEffort::Max; },
             kAnthropicEffort},
            {"anthropic effort high",
             [](auto& p) { p.settings.model.reasoning_effort = ModelReasoningEffort::High; }, ""},
            {"responses effort xhigh",
             [](auto& p) {
                 p.settings.model.api_type = ModelApiType::OpenAiResponses;
                 p.settings.model.reasoning_effort = ModelReasoningEffort::XHigh;
             },
             ""},
            {"openai thinking with effort",
             [](auto& p) {
                 p.settings.model.api_type = ModelApiType::OpenAi;
                 p.settings.model.thinking_mode = ModelThinkingMode::Enabled;
                 p.settings.model.reasoning_effort = ModelReasoningEffort::Low;
             },
             kCombined},
            {"openai thinking alone",
             [](auto& p) {
                 p.settings.model.api_type = ModelApiType::OpenAi;
                 p.settings.model.thinking_mode = ModelThinkingMode::Enabled;
             },
             ""},
            {"price at the limit",
             [](auto& p) {
                 p.settings.model.token_pricing =
                     TokenPricing{1'000'000'000'000, 0, 1'000'000'000'000, 0};
             },
             ""},
            {"cache write price above the limit",
             [](auto& p) {
                 p.settings.model.token_pricing = TokenPricing{0, 0, 1'000'000'000'001, 0};
             },
             kPricing},
            {"output price above the limit",
             [](auto& p) {
                 p.settings.model.token_pricing = TokenPricing{0, 0, 0, 1'000'000'000'001};
             },
             kPricing},
            {"oauth elsewhere",
             [](auto& p) { p.settings.model.authentication_mode = ModelAuthenticationMode::OAuth; },
             kOAuth},
            {"gateway with chat completions and an API key",
             [gateway](auto& p) {
                 p.settings.model.endpoint = gateway;
                 p.settings.model.api_type = ModelApiType::OpenAi;
             },
             kGatewayOpenAi},
            {"gateway with a slash, spaces and oauth",
             [gateway](auto& p) {
                 p.settings.model.endpoint = " \t" + gateway + "/ \n";
                 p.settings.model.authentication_mode = ModelAuthenticationMode::OAuth;
             },
             ""},
            {"gateway with two slashes is another URL",
             [gateway](auto& p) {
                 p.settings.model.endpoint = gateway + "//";
                 p.settings.model.authentication_mode = ModelAuthenticationMode::OAuth;
             },
             kOAuth},
        });
}

TEST(RunStartParamsValidation, PolicyExplorationAndImages) {
    expect_messages<RunStartParams>(
        valid_start,
        {
            {"request timeout 29999",
             [](auto& p) { p.settings.request_policy.request_timeout_ms = 29'999; }, kTimeout},
            {"request timeout 30000",
             [](auto& p) { p.settings.request_policy.request_timeout_ms = 30'000; }, ""},
            {"request timeout 3600000",
             [](auto& p) { p.settings.request_policy.request_timeout_ms = 3'600'000; }, ""},
            {"request timeout 3600001",
             [](auto& p) { p.settings.request_policy.request_timeout_ms = 3'600'001; }, kTimeout},
            {"idle timeout 4999",
             [](auto& p) { p.settings.request_policy.stream_idle_timeout_ms = 4'999; }, kIdle},
            {"idle timeout 5000",
             [](auto& p) { p.settings.request_policy.stream_idle_timeout_ms = 5'000; }, ""},
            {"idle timeout 600000",
             [](auto& p) { p.settings.request_policy.stream_idle_timeout_ms = 600'000; }, ""},
            {"idle timeout 600001",
             [](auto& p) { p.settings.request_policy.stream_idle_timeout_ms = 600'001; }, kIdle},
            {"retries 5", [](auto& p) { p.settings.request_policy.max_request_retries = 5; }, ""},
            {"retries 6", [](auto& p) { p.settings.request_policy.max_request_retries = 6; },
             kRetries},
            {"explorers 0", [](auto& p) { p.settings.exploration.max_concurrent = 0; }, ""},
            {"explorers 8", [](auto& p) { p.settings.exploration.max_concurrent = 8; }, ""},
            {"explorers 9", [](auto& p) { p.settings.exploration.max_concurrent = 9; },
             kConcurrent},
            {"budget is not checked",
             [](auto& p) {
                 p.settings.budget = {0, 0, 0};
             },
             ""},
            {"four images", [](auto& p) { p.image_inputs.assign(4, image()); }, ""},
            {"five images before their metadata",
             [](auto& p) { p.image_inputs.assign(5, ImageInput{}); },
             "imageInputs can contain at most four images"},
            {"image setting before metadata",
             [](auto& p) {
                 p.settings.model.image_input_enabled = false;
                 p.image_inputs = {ImageInput{}};
             },
             "imageInputs require the user-controlled image input setting"},
            {"first failing image",
             [](auto& p) {
                 p.image_inputs = {image(), image(0)};
             },
             kByteSize},
            {"two images of 5 MiB",
             [](auto& p) { p.image_inputs.assign(2, image(5 * 1024 * 1024)); }, ""},
            {"two images of 6 MiB",
             [](auto& p) { p.image_inputs.assign(2, image(6 * 1024 * 1024)); },
             "imageInputs exceed the total byte limit"},
            {"images before scope",
             [](auto& p) {
                 p.image_inputs = {image(0)};
                 p.scope.workspace_id = "";
             },
             kByteSize},
        });
}

TEST(ImageInputValidation, MetadataChecks) {
    struct Case {
        const char* name;
        std::function<void(ImageInput&)> edit;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"valid", [](ImageInput&) {}, ""},
        {"attachment not durable", [](auto& i) { i.attachment_id = "a b"; },
         "image attachmentId must be a valid durable identifier"},
        {"jpeg", [](auto& i) { i.media_type = "image/jpeg"; }, ""},
        {"gif", [](auto& i) { i.media_type = "image/gif"; },
         "image mediaType must be image/png or image/jpeg"},
        {"media type case", [](auto& i) { i.media_type = "IMAGE/PNG"; },
         "image mediaType must be image/png or image/jpeg"},
        {"8000 x 4000",
         [](auto& i) {
             i.width = 8000;
             i.height = 4000;
         },
         ""},
        {"8000 x 4001",
         [](auto& i) {
             i.width = 8000;
             i.height = 4001;
         },
         kDimensions},
        {"width 0", [](auto& i) { i.width = 0; }, kDimensions},
        {"width 8001",
         [](auto& i) {
             i.width = 8001;
             i.height = 1;
         },
         kDimensions},
        {"height 1", [](auto& i) { i.height = 1; }, ""},
        {"byteSize 0", [](auto& i) { i = image(0); }, kByteSize},
        {"byteSize 1 with four characters", [](auto& i) { i = image(1); }, ""},
        {"byteSize 10 MiB", [](auto& i) { i = image(10 * 1024 * 1024); }, ""},
        {"byteSize above 10 MiB", [](auto& i) { i = image(10 * 1024 * 1024 + 1); }, kByteSize},
        {"digest uppercase", [](auto& i) { i.sha256 = std::string(64, 'F'); }, kDigest},
        {"digest of 63", [](auto& i) { i.sha256 = std::string(63, 'f'); }, kDigest},
        {"digest of 65", [](auto& i) { i.sha256 = std::string(65, 'f'); }, kDigest},
        {"data one group short", [](auto& i) { i.byte_size = 4; }, kData},
        {"data of 4 for 3 bytes", [](auto& i) { i.data_base64 = "AAAA"; }, ""},
        {"data of 5 for 3 bytes", [](auto& i) { i.data_base64 = "AAAAA"; }, kData},
        {"data empty", [](auto& i) { i.data_base64.clear(); }, kData},
    };
    for (const Case& c : cases) {
        ImageInput input = image();
        c.edit(input);
        EXPECT_EQ(input.validate_metadata().text(), c.message) << c.name;
    }
}

TEST(RunScopeValidation, ShapeOfEachKind) {
    auto range = [](std::uint32_t l0, std::uint32_t c0, std::uint32_t l1, std::uint32_t c1) {
        return SourceRange{{l0, c0}, {l1, c1}};
    };
    auto selection = [&](SourceRange r) {
        RunScope s = scope_of(ScopeKind::Selection, "a.cpp");
        s.range = r;
        return s;
    };
    std::vector<RunScope> many(65, scope_of(ScopeKind::File, "a"));
    std::vector<RunScope> most(64, scope_of(ScopeKind::File, "a"));
    RunScope other_workspace = scope_of(ScopeKind::File, "b");
    other_workspace.workspace_id = "w2";
    RunScope with_items = scope_of(ScopeKind::File, "a");
    with_items.items = {scope_of(ScopeKind::File, "b")};
    RunScope git_with_path = git_scope();
    git_with_path.path = "";
    RunScope workspace_with_path = scope_of(ScopeKind::Workspace, "");
    RunScope set_with_range = set_of({scope_of(ScopeKind::File, "a")});
    set_with_range.range = range(0, 0, 0, 0);
    RunScope no_workspace = scope_of(ScopeKind::None);
    no_workspace.workspace_id = ".";
    json extra_member = comparison("emptyTree", std::nullopt, "commit", kOid40);
    extra_member["extra"] = 1;

    struct Case {
        const char* name;
        RunScope scope;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"workspace identifier", no_workspace,
         "scope workspaceId must be a valid durable identifier"},
        {"none", scope_of(ScopeKind::None), ""},
        {"workspace with a path", workspace_with_path, kTopLevel},
        {"selection empty range", selection(range(3, 4, 3, 4)), ""},
        {"selection end on an earlier line", selection(range(3, 0, 2, 9)),
         "selection range end must not precede start"},
        {"selection end earlier on the line", selection(range(3, 4, 3, 3)),
         "selection range end must not precede start"},
        {"selection without range", scope_of(ScopeKind::Selection, "a"),
         "selection scope requires a range"},
        {"selection with an empty path",
         [&] {
             RunScope s = selection(range(0, 0, 0, 1));
             s.path = "";
             return s;
         }(),
         "selection scope requires a path and no items"},
        {"directory with an empty path", scope_of(ScopeKind::Directory, ""), ""},
        // Where a path leads is the workspace backend's to judge, when the run reads it.
        {"file outside the workspace", scope_of(ScopeKind::File, "../x"), ""},
        {"absolute directory", scope_of(ScopeKind::Directory, "/etc"), ""},
        {"selection outside the workspace",
         [&] {
             RunScope s = selection(range(0, 0, 0, 1));
             s.path = "../x";
             return s;
         }(),
         ""},
        {"directory without path", scope_of(ScopeKind::Directory),
         "directory scope requires only a path"},
        {"file with an empty path", scope_of(ScopeKind::File, ""),
         "file scope requires only a non-empty path"},
        {"file with items", with_items, "file scope requires only a non-empty path"},
        {"set of 64", set_of(most), ""},
        {"set of 65", set_of(many), kSetShape},
        {"empty set", set_of({}), kSetShape},
        {"set with a range", set_with_range, kSetShape},
        {"set inside a set", set_of({set_of({scope_of(ScopeKind::File, "a")})}), kSetShape},
        {"workspace inside a set", set_of({scope_of(ScopeKind::Workspace)}), kTopLevel},
        {"second item in another workspace",
         set_of({scope_of(ScopeKind::File, "a"), other_workspace}),
         "all set items must use the same workspaceId"},
        {"nested item checked", set_of({scope_of(ScopeKind::File, "")}),
         "file scope requires only a non-empty path"},
        {"comparison", git_scope(), ""},
        {"comparison in a set", set_of({git_scope(), scope_of(ScopeKind::File, "a")}), ""},
        {"comparison with a path", git_with_path,
         "Git comparison scope requires only a revision descriptor"},
        {"comparison without revision", scope_of(ScopeKind::GitComparison), kRevision},
        {"revision with an extra member", git_scope(extra_member), kRevision},
        {"revision not a descriptor", git_scope(json(7)), kRevision},
        {"revision failing its check",
         git_scope(comparison("commit", kOid40, "workingTree", std::nullopt)), kFixedBase},
    };
    for (const Case& c : cases) EXPECT_EQ(c.scope.validate().text(), c.message) << c.name;
}

TEST(RunStartParamsValidation, GitComparisonRules) {
    expect_messages<RunStartParams>(
        valid_start, {
                         {"two comparisons in a set",
                          [](auto& p) {
                              p.scope = set_of({git_scope(), git_scope()});
                          },
                          "scope can contain at most one Git comparison"},
                         {"one comparison with workspace editing",
                          [](auto& p) {
                              p.scope = git_scope();
                              p.settings.workspace_write_enabled = true;
                          },
                          "Git comparison runs cannot enable workspace editing"},
                         {"comparison inside a set with workspace editing",
                          [](auto& p) {
                              p.scope = set_of({scope_of(ScopeKind::File, "a"), git_scope()});
                              p.settings.workspace_write_enabled = true;
                          },
                          "Git comparison runs cannot enable workspace editing"},
                         {"workspace editing without comparison",
                          [](auto& p) { p.settings.workspace_write_enabled = true; }, ""},
                         {"scope shape reported", [](auto& p) { p.scope = set_of({}); }, kSetShape},
                     });
}

TEST(GitComparisonDescriptorValidation, EndsAtACommit) {
    struct Case {
        const char* name;
        json revision;
        std::string_view message;
    };
    json blank_label = comparison("emptyTree", std::nullopt, "commit", kOid40);
    blank_label["head"]["label"] = " \u3000";
    json long_label = comparison("emptyTree", std::nullopt, "commit", kOid40);
    long_label["base"]["label"] = std::string(241, 'l');
    json longest_label = comparison("emptyTree", std::nullopt, "commit", kOid40);
    longest_label["base"]["label"] = std::string(240, 'l');
    json map_form = comparison("emptyTree", std::nullopt, "commit", kOid40);
    map_form["base"]["kind"] = {{"emptyTree", nullptr}};
    json null_oid = comparison("emptyTree", std::nullopt, "commit", kOid40);
    null_oid["base"]["oid"] = nullptr;
    const std::vector<Case> cases = {
        {"empty tree to commit", comparison("emptyTree", std::nullopt, "commit", kOid40), ""},
        {"null oid is no oid", null_oid, ""},
        {"commit to commit, SHA-256", comparison("commit", kOid64, "commit", kOid64), ""},
        {"uppercase head oid", comparison("commit", kOid40, "commit", std::string(40, 'A')), ""},
        {"commit to working tree", comparison("commit", kOid40, "workingTree", std::nullopt),
         kFixedBase},
        {"working tree to commit", comparison("workingTree", std::nullopt, "commit", kOid40),
         kFixedBase},
        {"base oid of 39", comparison("commit", std::string(39, 'a'), "commit", kOid40),
         kCommitOid},
        {"base oid not hex", comparison("commit", std::string(40, 'g'), "commit", kOid40),
         kCommitOid},
        {"base commit without oid", comparison("commit", std::nullopt, "commit", kOid40),
         kCommitOid},
        {"head commit without oid", comparison("emptyTree", std::nullopt, "commit", std::nullopt),
         kCommitOid},
        {"empty tree base with oid", comparison("emptyTree", kOid40, "commit", kOid40), kTreeOid},
        {"working tree head with oid", comparison("commit", kOid40, "workingTree", kOid40),
         kTreeOid},
        {"base checked before head", comparison("commit", "x", "workingTree", std::nullopt),
         kCommitOid},
        {"blank label", blank_label, kLabel},
        {"label of 240", longest_label, ""},
        {"label of 241", long_label, kLabel},
        {"enumeration in single-key form", map_form, ""},
    };
    for (const Case& c : cases) {
        auto outcome = git_scope(c.revision).git_comparison();
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(*outcome ? std::string_view() : outcome->error().text(), c.message) << c.name;
    }
    EXPECT_FALSE(scope_of(ScopeKind::GitComparison).git_comparison());
    RunScope not_a_comparison = scope_of(ScopeKind::Workspace);
    not_a_comparison.revision = comparison("commit", kOid40, "commit", kOid40);
    EXPECT_FALSE(not_a_comparison.git_comparison());
}

TEST(RunScopeFindGitComparison, FirstValidDescriptorDepthFirst) {
    RunScope invalid = git_scope(comparison("commit", kOid40, "workingTree", std::nullopt));
    RunScope valid = git_scope(comparison("emptyTree", std::nullopt, "commit", kOid64));
    RunScope later = git_scope(comparison("commit", kOid40, "commit", kOid40));
    RunScope tree = set_of({scope_of(ScopeKind::File, "a"), invalid, valid, later});

    auto found = tree.find_git_comparison();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mode, GitComparisonMode::Direct);
    EXPECT_EQ(found->base.kind, GitTreeKind::EmptyTree);
    EXPECT_EQ(found->head.oid, kOid64);

    EXPECT_FALSE(invalid.find_git_comparison());
    EXPECT_FALSE(set_of({scope_of(ScopeKind::File, "a")}).find_git_comparison());
}

QueryRevisionStartParams valid_revision() {
    QueryRevisionStartParams p;
    p.session_id = "s1";
    p.run_id = "r2";
    p.query_message_id = "q2";
    p.target_message_id = "q1";
    p.prompt = "Why not?";
    p.settings.model = valid_model();
    p.settings.request_policy = {30000, 5000, 0};
    return p;
}

RunContinuationStartParams valid_continuation() {
    RunContinuationStartParams p;
    p.session_id = "s1";
    p.run_id = "r2";
    p.control_id = "c1";
    p.interrupted_run_id = "r1";
    p.settings.model = valid_model();
    p.settings.request_policy = {3'600'000, 600'000, 5};
    p.settings.exploration = {8};
    return p;
}

TEST(RunControlParamsValidation, RevisionAndContinuation) {
    expect_messages<QueryRevisionStartParams>(
        valid_revision,
        {
            {"valid", [](auto&) {}, ""},
            {"query message not durable", [](auto& p) { p.query_message_id = "q:2"; },
             kIdentifiers},
            {"prompt blank", [](auto& p) { p.prompt = "\n"; }, "prompt must not be empty"},
            {"model checked", [](auto& p) { p.settings.model.context_window_tokens = 0; },
             kContext},
            {"target not durable", [](auto& p) { p.target_message_id = ""; },
             "targetMessageId must be a valid durable identifier"},
            {"policy before target",
             [](auto& p) {
                 p.target_message_id = "";
                 p.settings.exploration.max_concurrent = 9;
             },
             kConcurrent},
        });
    expect_messages<RunContinuationStartParams>(
        valid_continuation,
        {
            {"valid", [](auto&) {}, ""},
            {"control not durable", [](auto& p) { p.control_id = "c 1"; }, kIdentifiers},
            {"same run", [](auto& p) { p.interrupted_run_id = p.run_id; },
             "interruptedRunId must identify a different durable run"},
            {"interrupted run of 101 bytes",
             [](auto& p) { p.interrupted_run_id = std::string(101, 'r'); },
             "interruptedRunId must identify a different durable run"},
            {"interrupted run before policy",
             [](auto& p) {
                 p.interrupted_run_id = "";
                 p.settings.request_policy.max_request_retries = 6;
             },
             "interruptedRunId must identify a different durable run"},
            {"policy checked",
             [](auto& p) { p.settings.request_policy.stream_idle_timeout_ms = 600'001; }, kIdle},
            {"model checked",
             [](auto& p) { p.settings.model.authentication_mode = ModelAuthenticationMode::OAuth; },
             kOAuth},
        });
}

RunCancelParams valid_cancel() {
    return {"s1", "r1", ""};
}
AsideStartParams valid_aside() {
    return {"w1", "s1", "a1", "Hm?"};
}
AsideCancelParams valid_aside_cancel() {
    return {"s1", "a1"};
}

TEST(RunControlParamsValidation, CancelAndAside) {
    expect_messages<RunCancelParams>(
        valid_cancel,
        {
            {"valid with any reason", [](auto& p) { p.reason = std::string(5000, '\n'); }, ""},
            {"session not durable", [](auto& p) { p.session_id = std::string(129, 's'); },
             "sessionId and runId must be valid durable identifiers"},
            {"run of 101 bytes", [](auto& p) { p.run_id = std::string(101, 'r'); },
             "sessionId and runId must be valid durable identifiers"},
        });
    expect_messages<AsideStartParams>(
        valid_aside,
        {
            {"workspace not durable", [](auto& p) { p.workspace_id = "."; },
             "workspaceId, sessionId, and asideId must be valid durable identifiers"},
            {"aside of 101 bytes", [](auto& p) { p.aside_id = std::string(101, 'a'); },
             "workspaceId, sessionId, and asideId must be valid durable identifiers"},
            {"prompt of 32768 bytes", [](auto& p) { p.prompt = std::string(32768, 'x'); }, ""},
            {"prompt of 32769 bytes", [](auto& p) { p.prompt = std::string(32769, 'x'); },
             "prompt must contain 1 to 32768 bytes"},
            {"prompt blank", [](auto& p) { p.prompt = " \u2003 "; },
             "prompt must contain 1 to 32768 bytes"},
        });
    expect_messages<AsideCancelParams>(
        valid_aside_cancel, {
                                {"valid", [](auto&) {}, ""},
                                {"aside empty", [](auto& p) { p.aside_id = ""; },
                                 "sessionId and asideId must be valid durable identifiers"},
                                {"session not durable", [](auto& p) { p.session_id = "a/b"; },
                                 "sessionId and asideId must be valid durable identifiers"},
                            });
}

// The messages reach the error mapping through read and validate together.
TEST(RunStartParamsValidation, ReadRecordValidates) {
    json value = start_json();
    value["scope"] = params_parse(R"({"type": "gitComparison", "workspaceId": "w1",
        "revision": {"mode": "mergeBase",
                     "base": ["emptyTree", "Empty", null],
                     "head": {"kind": "commit", "label": "HEAD",
                              "oid": "0123456789abcdef0123456789ABCDEF01234567"}}})");
    auto params = read::from_json_value<RunStartParams>(std::move(value));
    ASSERT_TRUE(params) << params.error().display();
    EXPECT_TRUE(params->validate().is_valid()) << params->validate().text();
    auto found = params->scope.find_git_comparison();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mode, GitComparisonMode::MergeBase);
    EXPECT_EQ(found->base.label, "Empty");
}

}  // namespace
}  // namespace kesto::protocol
