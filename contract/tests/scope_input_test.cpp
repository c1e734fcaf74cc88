// Run scopes, images, request policies, answer preferences and exploration settings.

#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;
using test_support::valid;

json scope(const char* type) {
    return {{"type", type}, {"workspaceId", "ws-1"}};
}

json set_of(json item) {
    json set = scope("set");
    set["items"] = json::array({std::move(item)});
    return set;
}

TEST(Scope, KeysAndKinds) {
    EXPECT_TRUE(valid("scope", scope("workspace")));
    EXPECT_TRUE(valid("scope", scope("file")));  // a file scope need not have a path
    json value = scope("file");
    value["path"] = "";
    EXPECT_TRUE(valid("scope", value));
    value["range"] = {{"start", {{"line", 1}, {"character", 0}}},
                      {"end", {{"line", 0}, {"character", 0}}}};
    EXPECT_TRUE(valid("scope", value));
    value["items"] = json::array({scope("none")});  // any kind may carry items
    EXPECT_TRUE(valid("scope", value));

    EXPECT_FALSE(valid("scope", json{{"type", "workspace"}}));
    EXPECT_FALSE(valid("scope", json{{"type", "workspace"}, {"workspaceId", "."}}));
    EXPECT_FALSE(valid("scope", json{{"type", "workspace"}, {"workspaceId", ".."}}));
    EXPECT_FALSE(valid("scope", json{{"type", "folder"}, {"workspaceId", "w"}}));
    value = scope("workspace");
    value["label"] = "x";
    EXPECT_FALSE(valid("scope", value));
}

TEST(Scope, RevisionTakesIntegersStringsAndObjects) {
    struct Case {
        json revision;
        bool accepted;
    };
    const Case cases[] = {
        {-3, true},   {7.0, true},   {"anything", true}, {json::object(), true},
        {2.5, false}, {true, false}, {nullptr, false},   {json::array(), false},
    };
    for (const Case& c : cases) {
        json value = scope("file");
        value["revision"] = c.revision;
        EXPECT_EQ(valid("scope", value), c.accepted) << c.revision.dump();
    }
}

TEST(Scope, ItemsNestAndAreCheckedAtEveryDepth) {
    json empty_set = scope("set");
    empty_set["items"] = json::array();
    EXPECT_FALSE(valid("scope", empty_set));
    EXPECT_TRUE(valid("scope", set_of(scope("file"))));

    json missing_workspace = {{"type", "file"}};
    EXPECT_FALSE(valid("scope", set_of(set_of(set_of(missing_workspace)))));
    EXPECT_TRUE(valid("scope", set_of(set_of(set_of(scope("file"))))));

    // About as deep as the text reader lets a value nest; the rule itself sets no limit.
    json deep = scope("file");
    for (int level = 0; level < 62; ++level) deep = set_of(std::move(deep));
    EXPECT_TRUE(valid("scope", deep));
}

TEST(Scope, WritableScopesHaveNoGitComparisonAtAnyDepth) {
    EXPECT_FALSE(valid("workspaceWritableScope", scope("gitComparison")));
    EXPECT_TRUE(valid("workspaceWritableScope", scope("none")));
    EXPECT_TRUE(valid("workspaceWritableScope", set_of(set_of(scope("file")))));
    EXPECT_FALSE(valid("workspaceWritableScope", set_of(set_of(scope("gitComparison")))));
    EXPECT_FALSE(valid("workspaceWritableScope", json{{"type", "none"}}));
}

TEST(Scope, SubmittedContextIsAnyKindButSet) {
    EXPECT_FALSE(valid("submittedContext", set_of(scope("file"))));
    EXPECT_TRUE(valid("submittedContext", scope("gitComparison")));
    json file = scope("file");
    file["items"] = json::array({set_of(scope("file"))});  // items are bound only by scope
    EXPECT_TRUE(valid("submittedContext", file));
    EXPECT_FALSE(valid("submittedContext", json{{"type", "file"}}));
}

json attachment() {
    return {
        {"attachmentId", "img-1"}, {"mediaType", "image/png"}, {"width", 800},
        {"height", 600},           {"byteSize", 1024},         {"sha256", std::string(64, 'a')}};
}

TEST(Images, AttachmentBounds) {
    EXPECT_TRUE(valid("imageAttachment", attachment()));
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"width", 0, false},
        {"width", 8001, false},
        {"height", 8000, true},
        {"byteSize", 10485760, true},
        {"byteSize", 10485761, false},
        {"mediaType", "image/gif", false},
        {"mediaType", "image/jpg", false},
        {"mediaType", "image/jpeg", true},
        {"sha256", std::string(63, 'a'), false},
        {"sha256", std::string(63, 'a') + "A", false},
        {"sha256", std::string(64, '0'), true},
        {"dataBase64", "AAAA", false},
    };
    for (const Case& c : cases) {
        json value = attachment();
        value[c.key] = c.value;
        EXPECT_EQ(valid("imageAttachment", value), c.accepted) << c.key << " " << c.value.dump();
    }
}

TEST(Images, InputAddsTheBase64TextByLengthOnly) {
    json input = attachment();
    EXPECT_FALSE(valid("imageInput", input));
    input["dataBase64"] = "***";
    EXPECT_FALSE(valid("imageInput", input));
    input["dataBase64"] = "****";
    EXPECT_TRUE(valid("imageInput", input));
    input["dataBase64"] = std::string(13981016, 'A');
    EXPECT_TRUE(valid("imageInput", input));
    input["dataBase64"] = std::string(13981017, 'A');
    EXPECT_FALSE(valid("imageInput", input));
    input["dataBase64"] = "AAAA";
    input["width"] = 8001;
    EXPECT_FALSE(valid("imageInput", input));
}

TEST(RunSettings, RequestPolicyPreferencesAndExploration) {
    const auto policy = [](json timeout, json idle, json retries) {
        return json{{"requestTimeoutMs", timeout},
                    {"streamIdleTimeoutMs", idle},
                    {"maxRequestRetries", retries}};
    };
    EXPECT_TRUE(valid("modelRequestPolicy", policy(30000, 5000, 0)));
    EXPECT_TRUE(valid("modelRequestPolicy", policy(3600000, 600000, 5)));
    EXPECT_FALSE(valid("modelRequestPolicy", policy(29999, 5000, 0)));
    EXPECT_FALSE(valid("modelRequestPolicy", policy(3600001, 5000, 0)));
    EXPECT_FALSE(valid("modelRequestPolicy", policy(30000, 4999, 0)));
    EXPECT_FALSE(valid("modelRequestPolicy", policy(30000, 5000, 6)));

    const json preferences = {{"evidenceDepth", "balanced"},
                              {"verbosity", "balanced"},
                              {"register", "plain"},
                              {"visualization", "avoid"}};
    EXPECT_TRUE(valid("answerPreferences", preferences));
    json changed = preferences;
    changed["register"] = "balanced";
    EXPECT_FALSE(valid("answerPreferences", changed));
    changed = preferences;
    changed.erase("visualization");
    EXPECT_FALSE(valid("answerPreferences", changed));

    EXPECT_TRUE(valid("exploration", json{{"maxConcurrent", 0}}));
    EXPECT_TRUE(valid("exploration", json{{"maxConcurrent", 8}}));
    EXPECT_FALSE(valid("exploration", json{{"maxConcurrent", 9}}));
    EXPECT_FALSE(valid("exploration", json{{"maxConcurrent", -1}}));
    EXPECT_FALSE(valid("exploration", json::object()));
}

}  // namespace
}  // namespace kesto::contract
