#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-agent/error_mapping.h"
#include "kesto-agent/server/handlers.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/workspace.h"
#include "kesto-support/task.h"
#include "kesto-support/utf8.h"

namespace kesto::agent::server {

namespace {

using protocol::RpcMessage;
using protocol::RpcRequest;
namespace rpc = protocol::rpc;

constexpr std::uint64_t kMaxQueryCharacters = 256;

// What tells the two searches apart besides the record and the runtime operation.
struct SearchKind {
    std::string_view task_name;
    std::uint64_t max_limit;
    protocol::ValidationMessage limits_message;
    std::string_view task_failure_message;
    std::string_view task_failure_category;
};

constexpr SearchKind kFileSearch{
    "file-search", 100,
    protocol::ValidationMessage::invalid(
        "file search requires a workspaceId, a query of at most 256 characters, and a limit from 1 "
        "through 100"),
    "File search task failed", "fileSearch"};

constexpr SearchKind kContentSearch{
    "content-search", 1000,
    protocol::ValidationMessage::invalid(
        "content search requires a workspaceId, a query of at most 256 characters, and a limit "
        "from 1 through 1000"),
    "Content search task failed", "contentSearch"};

// Reads the record, validates it (the workspace id, and for content the folder it is limited
// to), checks the query and the limit, then runs the search on a task of its own with the
// request's token and waits for it whatever happens to the token.
template <class Params, class Search>
RpcMessage run_search(RpcRequest request, const RequestContext& context, const SearchKind& kind,
                      Search search) {
    auto params = read_valid_params<Params>(request);
    if (!params) return std::move(params).error();
    if (support::count_code_points(params->query) > kMaxQueryCharacters || params->limit < 1 ||
        params->limit > kind.max_limit) {
        return error_mapping::validation_error_response(std::move(request.id), kind.limits_message);
    }

    std::shared_ptr<core::CoreRuntime> runtime = context.state.runtime;
    support::CancellationToken token = context.token;
    auto task = support::spawn_with_result(
        std::string(kind.task_name),
        [runtime = std::move(runtime), record = std::move(params).value(), token,
         search](const support::CancellationToken&) mutable {
            return search(*runtime, std::move(record), token);
        });
    auto outcome = task.wait();
    if (!outcome) {
        return rpc::error_response(std::move(request.id), -32010, kind.task_failure_message,
                                   nlohmann::json{{"category", kind.task_failure_category}});
    }
    auto found = std::move(outcome).value();
    if (!found) {
        return error_mapping::core_error_response(std::move(request.id), std::move(found).error());
    }
    return rpc::success_response(std::move(request.id), *found);
}

}  // namespace

RpcMessage handle_search_request(Method method, RpcRequest request, const RequestContext& context) {
    switch (method) {
        case Method::WorkspaceFileSearch:
            return run_search<protocol::WorkspaceFileSearchParams>(
                std::move(request), context, kFileSearch,
                [](core::CoreRuntime& runtime, protocol::WorkspaceFileSearchParams record,
                   const support::CancellationToken& token) {
                    return runtime.search_workspace_files(std::move(record), token);
                });
        case Method::WorkspaceContentSearch:
            return run_search<protocol::WorkspaceContentSearchParams>(
                std::move(request), context, kContentSearch,
                [](core::CoreRuntime& runtime, protocol::WorkspaceContentSearchParams record,
                   const support::CancellationToken& token) {
                    return runtime.search_workspace_content(std::move(record), token);
                });
        default:
            break;
    }
    return method_not_found(std::move(request));
}

}  // namespace kesto::agent::server
