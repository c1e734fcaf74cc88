#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-agent/server/server.h"
#include "kesto-agent/tests/support/server_services.h"
#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-protocol/rpc.h"

namespace kesto::agent::server {
namespace {

using core::CoreError;
using core::CoreResult;
using core::test_support::error_of;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kSearchRequestsPatience = 10s;

CoreError workspace_failure(workspace::WorkspaceError::Kind kind) {
    CoreError failure = error_of(CoreError::Kind::Workspace);
    failure.workspace.kind = kind;
    return failure;
}

// Searches as the runtime would over a backend: a query "block" walks until its token is
// cancelled and then stops with the workspace's cancelled error, "throw" dies without a value,
// anything else answers the canned result or `refusal`.
class SearchRequestsFakeRuntime final : public core::test_support::FakeCoreRuntime {
  public:
    std::optional<CoreError> refusal;
    protocol::FileSearchResult file_result;
    protocol::WorkspaceContentSearchResult content_result;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<protocol::WorkspaceFileSearchParams> file_searches;        // guarded by mutex
    std::vector<protocol::WorkspaceContentSearchParams> content_searches;  // guarded by mutex
    std::vector<std::thread::id> threads;                                  // guarded by mutex
    int blocked = 0;                                                       // guarded by mutex

    CoreResult<protocol::FileSearchResult> search_workspace_files(
        protocol::WorkspaceFileSearchParams params,
        const support::CancellationToken& token) override {
        const std::string query = params.query;
        {
            std::lock_guard guard(mutex);
            file_searches.push_back(std::move(params));
            threads.push_back(std::this_thread::get_id());
        }
        return answer(query, token, file_result);
    }
    CoreResult<protocol::WorkspaceContentSearchResult> search_workspace_content(
        protocol::WorkspaceContentSearchParams params,
        const support::CancellationToken& token) override {
        const std::string query = params.query;
        {
            std::lock_guard guard(mutex);
            content_searches.push_back(std::move(params));
            threads.push_back(std::this_thread::get_id());
        }
        return answer(query, token, content_result);
    }

    // Waits until `count` searches are blocked on their tokens.
    bool wait_blocked(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kSearchRequestsPatience, [&] { return blocked >= count; });
    }

  protected:
    void on_default_call(std::string_view) override {
        ADD_FAILURE() << "the search handlers called an unrelated runtime operation";
    }

  private:
    template <class Result>
    CoreResult<Result> answer(const std::string& query, const support::CancellationToken& token,
                              const Result& result) {
        if (query == "throw") throw std::runtime_error("search crashed");
        if (query == "block") {
            std::promise<void> cancelled;
            auto registration = token.on_cancel([&] { cancelled.set_value(); });
            {
                std::lock_guard guard(mutex);
                ++blocked;
            }
            changed.notify_all();
            if (cancelled.get_future().wait_for(kSearchRequestsPatience) !=
                std::future_status::ready) {
                ADD_FAILURE() << "the search's token was never cancelled";
            }
            return support::unexpected(
                workspace_failure(workspace::WorkspaceError::Kind::Cancelled));
        }
        if (refusal) return support::unexpected(*refusal);
        return result;
    }
};

struct RequestsFixture {
    std::shared_ptr<SearchRequestsFakeRuntime> runtime =
        std::make_shared<SearchRequestsFakeRuntime>();
    ServerState state{test_support::server_services(runtime)};

    RequestsFixture() { state.lifecycle.state = protocol::LifecycleState::Ready; }

    std::string call(std::string method, json params,
                     const support::CancellationToken& token = support::CancellationToken::none(),
                     std::string id = "r1") {
        protocol::RpcRequest request{"2.0", std::move(id), std::move(method), std::move(params)};
        auto response = dispatch_request(std::move(request), state, nullptr, nullptr, token);
        return protocol::RpcMessage::encode(response).value();
    }

    std::size_t searches() {
        std::lock_guard guard(runtime->mutex);
        return runtime->file_searches.size() + runtime->content_searches.size();
    }
};

std::string requests_error(int code, std::string_view message,
                           std::optional<json> data = std::nullopt, std::string_view id = "r1") {
    json body = {{"code", code}, {"message", message}};
    if (data) body["data"] = *data;
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", body}}.dump();
}

std::string requests_invalid_params(std::string_view reason) {
    return requests_error(-32602, "Invalid params",
                          json{{"reason", reason}, {"reasonCode", "invalidParams"}});
}

constexpr std::string_view kFileLimits =
    "file search requires a workspaceId, a query of at most 256 characters, and a limit from 1 "
    "through 100";
constexpr std::string_view kContentLimits =
    "content search requires a workspaceId, a query of at most 256 characters, and a limit from 1 "
    "through 1000";

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(FileSearch, OnlyAWorkspaceIdSearchesWithTheDefaultsOffTheDispatchingThread) {
    RequestsFixture fixture;
    fixture.runtime->file_result.matches = {{"src/main.rs"}};
    fixture.runtime->file_result.entries_scanned = 40;
    fixture.runtime->file_result.truncated = true;
    fixture.runtime->file_result.limit_reason = protocol::FileSearchLimitReason::Entries;
    EXPECT_EQ(fixture.call("workspace/file.search", {{"workspaceId", "w1"}}),
              R"({"id":"r1","jsonrpc":"2.0","result":{"entriesScanned":40,"limitReason":"entries",)"
              R"("matches":[{"path":"src/main.rs"}],"truncated":true}})");
    std::lock_guard guard(fixture.runtime->mutex);
    ASSERT_EQ(fixture.runtime->file_searches.size(), 1u);
    const auto& searched = fixture.runtime->file_searches[0];
    EXPECT_EQ(searched.workspace_id, "w1");
    EXPECT_EQ(searched.query, "");
    EXPECT_EQ(searched.limit, 100u);
    EXPECT_FALSE(searched.include_hidden);
    EXPECT_FALSE(searched.include_git_ignored);
    EXPECT_NE(fixture.runtime->threads.at(0), std::this_thread::get_id());
}

TEST(ContentSearch, HandsTheWholeRecordToTheRuntimeAndWritesItsResult) {
    RequestsFixture fixture;
    protocol::WorkspaceContentSearchMatch match;
    match.path = "src/lib.rs";
    match.range = {{2, 4}, {2, 9}};
    match.line_text = "let needle = 1;";
    fixture.runtime->content_result.matches = {match};
    fixture.runtime->content_result.files_scanned = 3;
    EXPECT_EQ(fixture.call("workspace/content.search", {{"workspaceId", "w1"},
                                                        {"query", "needle"},
                                                        {"limit", 1000},
                                                        {"includeHidden", true},
                                                        {"mode", "regex"},
                                                        {"caseMode", "insensitive"},
                                                        {"wholeWord", true},
                                                        {"path", "src"},
                                                        {"includeGlobs", {"*.rs"}},
                                                        {"excludeGlobs", {"target/**"}}}),
              R"({"id":"r1","jsonrpc":"2.0","result":{"filesScanned":3,"limitReason":null,)"
              R"("matches":[{"lineText":"let needle = 1;","lineTextTruncated":false,)"
              R"("path":"src/lib.rs","range":{"end":{"character":9,"line":2},)"
              R"("start":{"character":4,"line":2}}}],"truncated":false}})");
    std::lock_guard guard(fixture.runtime->mutex);
    ASSERT_EQ(fixture.runtime->content_searches.size(), 1u);
    const auto& searched = fixture.runtime->content_searches[0];
    EXPECT_EQ(searched.query, "needle");
    EXPECT_EQ(searched.limit, 1000u);
    EXPECT_TRUE(searched.include_hidden);
    EXPECT_FALSE(searched.include_git_ignored);
    EXPECT_EQ(searched.mode, contract::KAPWorkspaceSearchMode::regex);
    EXPECT_EQ(searched.case_mode, contract::KAPWorkspaceSearchCaseMode::insensitive);
    EXPECT_TRUE(searched.whole_word);
    EXPECT_EQ(searched.path, std::optional<std::string>("src"));
    EXPECT_EQ(searched.include_globs, std::vector<std::string>{"*.rs"});
    EXPECT_EQ(searched.exclude_globs, std::vector<std::string>{"target/**"});
}

TEST(SearchRequests, QueryLimitAndIdentifierBoundsAreCheckedBeforeAnySearch) {
    const std::string accepted = "accepted";
    const std::string wide_256 = repeat("\xE6\x97\xA5", 256);  // 768 bytes
    const std::string narrow_257 = repeat("a", 257);
    const struct {
        const char* name;
        const char* method;
        json params;
        std::string answer;  // `accepted` for a search that reaches the runtime
    } cases[] = {
        {"256 three-byte characters",
         "workspace/file.search",
         {{"workspaceId", "w1"}, {"query", wide_256}},
         accepted},
        {"257 characters, files",
         "workspace/file.search",
         {{"workspaceId", "w1"}, {"query", narrow_257}},
         requests_invalid_params(kFileLimits)},
        {"257 characters, content",
         "workspace/content.search",
         {{"workspaceId", "w1"}, {"query", narrow_257}},
         requests_invalid_params(kContentLimits)},
        {"limit 0, files",
         "workspace/file.search",
         {{"workspaceId", "w1"}, {"limit", 0}},
         requests_invalid_params(kFileLimits)},
        {"limit 0, content",
         "workspace/content.search",
         {{"workspaceId", "w1"}, {"limit", 0}},
         requests_invalid_params(kContentLimits)},
        {"limit 100, files",
         "workspace/file.search",
         {{"workspaceId", "w1"}, {"limit", 100}},
         accepted},
        {"limit 101, files",
         "workspace/file.search",
         {{"workspaceId", "w1"}, {"limit", 101}},
         requests_invalid_params(kFileLimits)},
        {"limit 1000, content",
         "workspace/content.search",
         {{"workspaceId", "w1"}, {"limit", 1000}},
         accepted},
        {"limit 1001, content",
         "workspace/content.search",
         {{"workspaceId", "w1"}, {"limit", 1001}},
         requests_invalid_params(kContentLimits)},
        {"workspace id . before the limits",
         "workspace/file.search",
         {{"workspaceId", "."}, {"query", narrow_257}, {"limit", 0}},
         requests_invalid_params("workspaceId must be a valid durable identifier")},
        {"content path climbing out",
         "workspace/content.search",
         {{"workspaceId", "w1"}, {"query", "x"}, {"path", "../../etc/passwd"}},
         requests_invalid_params("path must be a relative path inside the workspace")},
        {"absolute content path",
         "workspace/content.search",
         {{"workspaceId", "w1"}, {"query", "x"}, {"path", "/etc/passwd"}},
         requests_invalid_params("path must be a relative path inside the workspace")},
        {"unreadable params", "workspace/file.search", nullptr,
         requests_error(
             -32602, "Invalid params",
             json{{"reason", "invalid type: null, expected struct WorkspaceFileSearchParams"}})},
        {"limit of the wrong type",
         "workspace/content.search",
         {{"workspaceId", "w1"}, {"limit", "ten"}},
         requests_error(-32602, "Invalid params",
                        json{{"reason", "invalid type: string \"ten\", expected usize"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestsFixture fixture;
        const std::string answer = fixture.call(c.method, c.params);
        if (c.answer == accepted) {
            EXPECT_EQ(json::parse(answer).count("result"), 1u) << answer;
            EXPECT_EQ(fixture.searches(), 1u);
        } else {
            EXPECT_EQ(answer, c.answer);
            EXPECT_EQ(fixture.searches(), 0u);
        }
    }
}

TEST(SearchRequests, RuntimeFailuresAreMappedAndADeadTaskIsATaskFailure) {
    const struct {
        const char* name;
        const char* method;
        const char* query;
        std::optional<CoreError> refusal;
        std::string answer;
    } cases[] = {
        {"workspace not open", "workspace/file.search", "x", core::workspace_not_found("w1"),
         requests_error(-32008, "Workspace closed")},
        {"bad expression", "workspace/content.search", "(",
         workspace_failure(workspace::WorkspaceError::Kind::InvalidSearch),
         requests_error(-32002, "Invalid search request", json{{"category", "search"}})},
        {"file task died", "workspace/file.search", "throw", std::nullopt,
         requests_error(-32010, "File search task failed", json{{"category", "fileSearch"}})},
        {"content task died", "workspace/content.search", "throw", std::nullopt,
         requests_error(-32010, "Content search task failed", json{{"category", "contentSearch"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestsFixture fixture;
        fixture.runtime->refusal = c.refusal;
        EXPECT_EQ(fixture.call(c.method, {{"workspaceId", "w1"}, {"query", c.query}}), c.answer);
        EXPECT_EQ(fixture.searches(), 1u);
    }
}

TEST(SearchRequests, ACancelledSearchAnswersRequestCancelledWhileAnotherRunsOn) {
    RequestsFixture fixture;
    support::CancellationToken token;
    auto blocked = std::async(std::launch::async, [&] {
        return fixture.call("workspace/content.search", {{"workspaceId", "w1"}, {"query", "block"}},
                            token, "slow");
    });
    ASSERT_TRUE(fixture.runtime->wait_blocked(1));

    // A second search meanwhile is answered on its own.
    EXPECT_EQ(fixture.call("workspace/file.search", {{"workspaceId", "w1"}}, {}, "quick"),
              R"({"id":"quick","jsonrpc":"2.0","result":{"entriesScanned":0,"limitReason":null,)"
              R"("matches":[],"truncated":false}})");
    EXPECT_NE(blocked.wait_for(0s), std::future_status::ready);

    token.cancel();
    ASSERT_EQ(blocked.wait_for(kSearchRequestsPatience), std::future_status::ready);
    EXPECT_EQ(blocked.get(),
              requests_error(-32006, "Request cancelled", json{{"category", "cancelled"}}, "slow"));
}

}  // namespace
}  // namespace kesto::agent::server
