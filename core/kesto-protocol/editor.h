#pragma once

// The params of the editor and development requests, read through the generated contract records:
//
//   workspace/semantic.sync                  contract::KAPEditorDocumentParams
//   workspace/semantic.closeDocument         contract::KAPEditorCloseParams
//   workspace/semantic.completion            contract::KAPEditorCompletionParams
//   workspace/semantic.completionResolve     contract::KAPEditorResolveParams
//   workspace/semantic.signatureHelp         contract::KAPEditorSignatureParams
//   workspace/semantic.formatting            contract::KAPEditorFormatParams
//   workspace/semantic.developmentContext,
//   .checkCancel, .swiftPrepare              contract::KAPDevelopmentContextParams
//   workspace/developmentTrust.configure     contract::KAPWorkspaceDevelopmentTrustConfigureParams
//
// Unlike the other params readers, these report no detail: whatever broke the contract (a missing
// or extra key, a type, a length, a pattern, a range, a revision matching neither shape or both, a
// count of 2^64 or more), the answer is the one reader error "invalid KAP contract" without a
// position, and no part of the record.

#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "kesto-support/expected.h"
#include "kesto-support/json_reader.h"

namespace kesto::protocol {

inline constexpr std::string_view kInvalidContractMessage = "invalid KAP contract";

template <class T>
inline constexpr bool kIsEditorParams =
    std::is_same_v<T, contract::KAPEditorDocumentParams> ||
    std::is_same_v<T, contract::KAPEditorCloseParams> ||
    std::is_same_v<T, contract::KAPEditorCompletionParams> ||
    std::is_same_v<T, contract::KAPEditorResolveParams> ||
    std::is_same_v<T, contract::KAPEditorSignatureParams> ||
    std::is_same_v<T, contract::KAPEditorFormatParams> ||
    std::is_same_v<T, contract::KAPDevelopmentContextParams> ||
    std::is_same_v<T, contract::KAPWorkspaceDevelopmentTrustConfigureParams>;

// The one error of every failed read: "invalid KAP contract", without a position.
support::JsonReadError invalid_contract_error();

// Checks `params` (absent params are read as null) against the record's contract definition in
// place and reads the record from it; the input is not changed. Pure; any thread.
template <class T>
support::Expected<T, support::JsonReadError> read_editor_params(const nlohmann::json& params) {
    static_assert(kIsEditorParams<T>, "not the params record of an editor request");
    // The generated reader checks the value where it lies and copies only the fields it keeps,
    // so no copy of the whole params is taken first.
    auto record = T::from_json(params);
    if (!record) return support::unexpected(invalid_contract_error());
    return std::move(record).value();
}

}  // namespace kesto::protocol
