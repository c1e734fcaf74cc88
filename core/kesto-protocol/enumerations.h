#pragma once

// The contract's enumerations: each value is named on the wire by one exact, case-sensitive name.
// The names are listed in declaration order, which is also the order fault texts list them in.

#include <array>
#include <string_view>

#include "kesto-contract/kap_contract.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::protocol {

enum class ModelApiType { OpenAi, OpenAiResponses, Anthropic };
enum class ModelAuthenticationMode { ApiKey, OAuth };
enum class ModelThinkingMode { ProviderDefault, Enabled, Disabled };
enum class ModelReasoningEffort { ProviderDefault, None, Minimal, Low, Medium, High, XHigh, Max };
enum class ScopeKind { None, Selection, File, Directory, Workspace, GitComparison, Set };
enum class AnswerEvidenceDepth { Quick, Balanced, Deep };
enum class AnswerVerbosity { Concise, Balanced, Detailed };
enum class AnswerRegister { Adaptive, Plain, Technical };
enum class AnswerVisualization { Automatic, Prefer, Avoid };
enum class ResponseLanguage { En, ZhHans };
enum class ReviewDisposition { Pending, Confirmed, FalsePositive, Intentional, Deferred, Fixed };
enum class AgentAccessMode { ReadOnlyByDefault };
enum class AgentMutationCapability { ReplaceText, CreateFile, DeleteFile };
enum class GrantKind { NativePath, SandboxInherited, SecurityScopedBookmark };
enum class OverlayMode { Replace, Delta };

// The request server's lifecycle is never read from parameters; its names appear in log output.
enum class LifecycleState { New, InitializeAccepted, Ready, ShuttingDown, Rejected };

}  // namespace kesto::protocol

namespace kesto::protocol::read {

#define KESTO_ENUM_NAMES(Enum, ...)                                                   \
    template <>                                                                       \
    struct EnumTraits<Enum> {                                                         \
        static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
    }

KESTO_ENUM_NAMES(ModelApiType, "openai", "openaiResponses", "anthropic");
KESTO_ENUM_NAMES(ModelAuthenticationMode, "apiKey", "oauth");
KESTO_ENUM_NAMES(ModelThinkingMode, "providerDefault", "enabled", "disabled");
KESTO_ENUM_NAMES(ModelReasoningEffort, "providerDefault", "none", "minimal", "low", "medium",
                 "high", "xhigh", "max");
KESTO_ENUM_NAMES(ScopeKind, "none", "selection", "file", "directory", "workspace", "gitComparison",
                 "set");
KESTO_ENUM_NAMES(AnswerEvidenceDepth, "quick", "balanced", "deep");
KESTO_ENUM_NAMES(AnswerVerbosity, "concise", "balanced", "detailed");
KESTO_ENUM_NAMES(AnswerRegister, "adaptive", "plain", "technical");
KESTO_ENUM_NAMES(AnswerVisualization, "automatic", "prefer", "avoid");
KESTO_ENUM_NAMES(ResponseLanguage, "en", "zh-Hans");
// Stored review records may also name a disposition by its position when read from buffered
// content.
template <>
struct EnumTraits<ReviewDisposition> {
    static constexpr auto names = std::to_array<std::string_view>(
        {"pending", "confirmed", "falsePositive", "intentional", "deferred", "fixed"});
    static constexpr bool index_in_buffered_content = true;
};
KESTO_ENUM_NAMES(AgentAccessMode, "readOnlyByDefault");
KESTO_ENUM_NAMES(AgentMutationCapability, "replaceText", "createFile", "deleteFile");
KESTO_ENUM_NAMES(GrantKind, "nativePath", "sandboxInherited", "securityScopedBookmark");
KESTO_ENUM_NAMES(OverlayMode, "replace", "delta");
KESTO_ENUM_NAMES(LifecycleState, "New", "InitializeAccepted", "Ready", "ShuttingDown", "Rejected");

#undef KESTO_ENUM_NAMES

// The contract's generated enumerations are read and named by their raw strings.
template <class E>
requires requires {
    contract::KAPEnumNames<E>::names;
}
struct EnumTraits<E> {
    static constexpr auto names = contract::KAPEnumNames<E>::names;
};

// Reads one enumeration value from a decoded value (a name, or an object whose single key is the
// name and whose value is null).
template <EnumType E>
ReadResult<E> enum_from_json_value(nlohmann::json&& value) {
    return from_json_value<E>(std::move(value));
}

}  // namespace kesto::protocol::read
