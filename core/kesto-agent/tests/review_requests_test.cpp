#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-agent/server/server.h"
#include "kesto-agent/tests/support/server_services.h"
#include "kesto-core/core_runtime.h"
#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-protocol/rpc.h"

namespace kesto::agent::server {
namespace {

using core::CoreError;
using core::CoreResult;
using core::test_support::error_of;
using core::test_support::store_error;
using nlohmann::json;
using support::unexpected;

// Keeps the records the review operations receive and answers them with canned records, or with
// `failure`. Every other operation is a stray call: it is counted and fails.
class RequestsFakeRuntime final : public core::test_support::FakeCoreRuntime {
  public:
    std::optional<CoreError> failure;
    protocol::ReviewPage page;
    protocol::ReviewFinding finding;

    std::vector<protocol::ReviewListParams> listed;
    std::vector<protocol::ReviewRecordParams> recorded;
    std::vector<protocol::ReviewUpdateParams> updated;
    int stray_calls = 0;

    CoreResult<protocol::ReviewPage> review_findings(protocol::ReviewListParams params) override {
        listed.push_back(std::move(params));
        return answer(page);
    }
    CoreResult<protocol::ReviewFinding> record_review_finding(
        protocol::ReviewRecordParams params) override {
        recorded.push_back(std::move(params));
        return answer(finding);
    }
    CoreResult<protocol::ReviewFinding> update_review_finding(
        protocol::ReviewUpdateParams params) override {
        updated.push_back(std::move(params));
        return answer(finding);
    }

  protected:
    void on_default_call(std::string_view) override { ++stray_calls; }

  private:
    template <class T>
    CoreResult<T> answer(const T& canned) {
        if (failure) return unexpected(*failure);
        return canned;
    }
};

// Counts whatever reaches it: the review requests publish nothing.
class CountingSink final : public core::EventSink {
  public:
    void emit_agent_event(core::RunEvent) override { ++events; }
    void emit_session_event(core::StoredEvent) override { ++events; }
    int events = 0;
};

protocol::ReviewFinding sample_finding() {
    protocol::ReviewFinding finding;
    finding.id = "f1";
    finding.response_id = "m1";
    finding.run_id = "run-1";
    finding.title = "Off by one";
    finding.excerpt = "i <= n";
    finding.locations = {{"src/a.cpp", 3, 4}, {"src/b.cpp", std::nullopt, std::nullopt}};
    finding.context = {json::object_t{{"kind", "file"}}};
    finding.disposition = protocol::ReviewDisposition::FalsePositive;
    finding.reason = "intended";
    finding.revision = 2;
    finding.active = true;
    return finding;
}

constexpr std::string_view kFinding =
    R"({"active":true,"context":[{"kind":"file"}],"disposition":"falsePositive","excerpt":"i <= n",)"
    R"("id":"f1","locations":[{"endLine":4,"path":"src/a.cpp","startLine":3},)"
    R"({"endLine":null,"path":"src/b.cpp","startLine":null}],"reason":"intended",)"
    R"("responseId":"m1","revision":2,"runId":"run-1","title":"Off by one"})";

std::string review_success(std::string_view result) {
    return R"({"id":"r1","jsonrpc":"2.0","result":)" + std::string(result) + "}";
}

class ReviewRequests : public ::testing::Test {
  protected:
    ReviewRequests() {
        runtime->finding = sample_finding();
        state.lifecycle.state = protocol::LifecycleState::Ready;
    }

    std::string call(std::string method, json params) {
        protocol::RpcRequest request{"2.0", "r1", std::move(method), std::move(params)};
        auto response = dispatch_request(std::move(request), state, events, nullptr,
                                         support::CancellationToken::none());
        return protocol::RpcMessage::encode(response).value();
    }

    std::shared_ptr<RequestsFakeRuntime> runtime = std::make_shared<RequestsFakeRuntime>();
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    std::shared_ptr<core::EventSink> events = sink;
    ServerState state{test_support::server_services(runtime)};
};

TEST_F(ReviewRequests, ListAnswersThePageItselfAndPassesThePaging) {
    runtime->page.findings = {sample_finding()};
    runtime->page.total = 1;
    EXPECT_EQ(call("session/review.list",
                   json::parse(R"({"workspaceId":"w1","sessionId":"s1","offset":0,"limit":50})")),
              review_success(R"({"findings":[)" + std::string(kFinding) +
                             R"(],"nextOffset":null,"total":1})"));
    ASSERT_EQ(runtime->listed.size(), 1u);
    EXPECT_EQ(runtime->listed[0].workspace_id, "w1");
    EXPECT_EQ(runtime->listed[0].session_id, "s1");
    EXPECT_EQ(runtime->listed[0].offset, 0u);
    EXPECT_EQ(runtime->listed[0].limit, 50u);

    runtime->page.total = 75;
    runtime->page.next_offset = 50;
    EXPECT_EQ(call("session/review.list", json::array({"w1", "s1", 0, 50})),
              review_success(R"({"findings":[)" + std::string(kFinding) +
                             R"(],"nextOffset":50,"total":75})"));
}

TEST_F(ReviewRequests, RecordAndUpdateHandTheWholeRecordOverAndAnswerTheFindingUnwrapped) {
    EXPECT_EQ(call("session/review.record",
                   json::parse(R"({"workspaceId":"w1","sessionId":"s1","requestId":"q1",)"
                               R"("responseId":"m1","title":"Off by one","excerpt":"i <= n",)"
                               R"("locations":[{"path":"src/a.cpp","startLine":3,"endLine":4},)"
                               R"({"path":"src/b.cpp"}]})")),
              review_success(kFinding));
    ASSERT_EQ(runtime->recorded.size(), 1u);
    const protocol::ReviewRecordParams& recorded = runtime->recorded[0];
    EXPECT_EQ(recorded.request_id, "q1");
    EXPECT_EQ(recorded.response_id, "m1");
    EXPECT_EQ(recorded.title, "Off by one");
    EXPECT_EQ(recorded.excerpt, "i <= n");
    ASSERT_EQ(recorded.locations.size(), 2u);
    EXPECT_EQ(recorded.locations[0].start_line, 3u);
    EXPECT_EQ(recorded.locations[1].end_line, std::nullopt);

    EXPECT_EQ(call("session/review.update",
                   json::parse(R"({"workspaceId":"w1","sessionId":"s1","requestId":"q2",)"
                               R"("findingId":"f1","expectedRevision":1,)"
                               R"("disposition":"falsePositive","reason":"intended"})")),
              review_success(kFinding));
    ASSERT_EQ(runtime->updated.size(), 1u);
    const protocol::ReviewUpdateParams& updated = runtime->updated[0];
    EXPECT_EQ(updated.finding_id, "f1");
    EXPECT_EQ(updated.expected_revision, 1u);
    EXPECT_EQ(updated.disposition, protocol::ReviewDisposition::FalsePositive);
    EXPECT_EQ(updated.reason, "intended");

    EXPECT_EQ(sink->events, 0);
    EXPECT_EQ(runtime->stray_calls, 0);
}

TEST_F(ReviewRequests, UnreadableParamsAreRefusedBeforeTheRuntimeIsCalled) {
    const struct {
        const char* method;
        const char* params;
        const char* reason;
    } cases[] = {
        {"session/review.record",
         R"({"workspaceId":"w1","sessionId":"s1","requestId":"q1","responseId":"m1","title":"t",)"
         R"("excerpt":"e","locations":[],"extra":true})",
         "unknown field `extra`, expected one of `workspaceId`, `sessionId`, `requestId`, "
         "`responseId`, `title`, `excerpt`, `locations`"},
        {"session/review.list", R"({"workspaceId":"w1","sessionId":"s1","offset":0})",
         "missing field `limit`"},
        {"session/review.list", "null", "invalid type: null, expected struct ReviewListParams"},
        {"session/review.update",
         R"({"workspaceId":"w1","sessionId":"s1","requestId":"q1","findingId":"f1",)"
         R"("expectedRevision":1,"disposition":"done","reason":""})",
         "unknown variant `done`, expected one of `pending`, `confirmed`, `falsePositive`, "
         "`intentional`, `deferred`, `fixed`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(call(c.method, json::parse(c.params)),
                  R"({"error":{"code":-32602,"data":{"reason":)" + json(c.reason).dump() +
                      R"(},"message":"Invalid params"},"id":"r1","jsonrpc":"2.0"})");
    }
    EXPECT_TRUE(runtime->listed.empty());
    EXPECT_TRUE(runtime->recorded.empty());
    EXPECT_TRUE(runtime->updated.empty());
}

TEST_F(ReviewRequests, ValueFaultsAreTheRuntimesAndAnsweredThroughTheCoreMapping) {
    const json update =
        json::parse(R"({"workspaceId":"..","sessionId":"s1","requestId":"q2","findingId":"f1",)"
                    R"("expectedRevision":1,"disposition":"fixed","reason":""})");
    const struct {
        const char* method;
        json params;
        CoreError error;
        std::string response;
    } cases[] = {
        // A stale revision; the handler makes no identifier check of its own either.
        {"session/review.update", update,
         store_error(store::SessionStoreError::Kind::ReviewRecordChanged),
         R"({"error":{"code":-32004,"message":"Review record changed; reload before saving"},)"
         R"("id":"r1","jsonrpc":"2.0"})"},
        {"session/review.record",
         json::parse(R"({"workspaceId":"w1","sessionId":"s1","requestId":"q1","responseId":"m1",)"
                     R"("title":"","excerpt":"e","locations":[{"path":"../x"}]})"),
         store_error(store::SessionStoreError::Kind::InvalidReviewRecord),
         R"({"error":{"code":-32602,"data":{"reason":"invalid review record or capacity exceeded",)"
         R"("reasonCode":"invalidParams"},"message":"Invalid params"},"id":"r1","jsonrpc":"2.0"})"},
        {"session/review.list",
         json::parse(R"({"workspaceId":"w9","sessionId":"s1","offset":0,"limit":10})"),
         core::workspace_not_found("w9"),
         R"({"error":{"code":-32008,"message":"Workspace closed"},"id":"r1","jsonrpc":"2.0"})"},
        {"session/review.list",
         json::parse(R"({"workspaceId":"w1","sessionId":"s9","offset":0,"limit":10})"),
         error_of(CoreError::Kind::SessionNotFound),
         R"({"error":{"code":-32003,"message":"Resource not found"},"id":"r1","jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        runtime->failure = c.error;
        EXPECT_EQ(call(c.method, c.params), c.response);
    }
    EXPECT_EQ(runtime->updated.size(), 1u);
    EXPECT_EQ(runtime->recorded.size(), 1u);
    EXPECT_EQ(runtime->listed.size(), 2u);
    EXPECT_EQ(sink->events, 0);
}

}  // namespace
}  // namespace kesto::agent::server
