// The state of one language server as the semantic status and prepare requests answer it.
#pragma once

#include <variant>

#include "kesto-contract/kap_contract.h"
#include "kesto-language-service/language_service.h"

namespace kesto::lsp {

using SemanticServerStatus = contract::KAPSemanticServerStatus;

// A copy of what a running session reports: "failed" once it has stopped.
SemanticServerStatus session_status(const ServerProfile& profile, const ServerSession& session);

// The status an error that ended a server's preparation stands for, or the error itself when it
// is no server state.
std::variant<SemanticServerStatus, LanguageServiceError> prepare_error_status(
    const ServerProfile& profile, const ServerConfiguration& configuration,
    LanguageServiceError error);

}  // namespace kesto::lsp
