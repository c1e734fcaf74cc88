#pragma once

// The one place where a failure inside the agent core becomes a JSON-RPC error. Each operation
// chooses the code, the fixed message and the `data` object for one family of internal errors and
// returns the finished error response for the request. The internal errors' own texts never become
// the message and reach `data` only where a reason is part of the answer (a decoder's or checker's
// message, an image reason, a budget or storage name), so no path or file content leaks out.
// Every function is total and pure.

#include <string>
#include <string_view>

#include "kesto-core/core_error.h"
#include "kesto-protocol/identifier.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/json_reader.h"
#include "kesto-workspace/workspace_error.h"
#include "orvanel-llm-provider/provider_error.h"

namespace kesto::agent::error_mapping {

// Any core failure outside the editor requests; wrapped workspace and session store errors are
// answered by their own tables.
protocol::RpcMessage core_error_response(std::string id, core::CoreError error);

// Failures of the editor and semantic requests that report document revisions, read limits and
// language-server states themselves; everything else as core_error_response.
protocol::RpcMessage language_service_error_response(std::string id, core::CoreError error);

// The workspace failure of opening a workspace (and any workspace error inside a core error).
protocol::RpcMessage workspace_error_response(std::string id, workspace::WorkspaceError error);

// -32602 "Invalid params" with the reader's message, and its position when it has one, as reason.
protocol::RpcMessage invalid_params_response(std::string id, support::JsonReadError error);

// -32602 "Invalid params" with the failed check's text as reason and its reason code.
protocol::RpcMessage validation_error_response(std::string id, protocol::ValidationMessage message);

// An Orvanel provider failure, by the code of its kind.
protocol::RpcMessage orvanel_provider_error_response(std::string id, orvanel::OrvanelError error);

}  // namespace kesto::agent::error_mapping
