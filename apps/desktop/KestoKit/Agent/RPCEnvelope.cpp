#include "Agent/RPCEnvelope.h"

#include <array>
#include <utility>

namespace kesto {

namespace {

using support::unexpected;

EnvelopeReadError corrupted(std::string key, std::string description) {
    return {EnvelopeReadError::Kind::dataCorrupted, std::move(key), std::move(description)};
}

EnvelopeReadError mismatch(std::string key, std::string description) {
    return {EnvelopeReadError::Kind::typeMismatch, std::move(key), std::move(description)};
}

// Absent or null gives nothing; a string is read; anything else is a type mismatch.
support::Expected<std::optional<std::string>, EnvelopeReadError> optionalText(
    nlohmann::json::object_t& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->second.is_null()) return std::optional<std::string>();
    if (!found->second.is_string()) return unexpected(mismatch(key, "expected a string"));
    return std::optional<std::string>(std::move(found->second.get_ref<std::string&>()));
}

struct SafeReason {
    std::string_view code;
    std::string_view text;
};

constexpr std::array<SafeReason, 20> kSafeValidationReasons{{
    {"promptNotEmpty", "prompt must not be empty"},
    {"modelSelection", "providerId, providerName, and modelId must be valid"},
    {"modelEndpoint", "model endpoint must be non-empty and at most 2048 characters"},
    {"orvanelApiType", "Orvanel provider does not support OpenAI Chat Completions"},
    {"authenticationMode", "OAuth authentication requires the built-in Orvanel provider"},
    {"scopeShape", "none/workspace scope cannot be nested or carry path/range/items"},
    {"fileScopeShape", "file scope requires only a non-empty path"},
    {"directoryScopeShape", "directory scope requires only a path"},
    {"selectionScopeRange", "selection scope requires a range"},
    {"selectionScopeShape", "selection scope requires a path and no items"},
    {"selectionRangeOrder", "selection range end must not precede start"},
    {"gitComparisonScopeShape", "Git comparison scope requires only a revision descriptor"},
    {"gitComparisonRevision", "Git comparison scope requires a valid revision descriptor"},
    {"gitComparisonLabel", "Git comparison labels must contain 1-240 characters"},
    {"gitCommitOid", "Git commit tree requires a full object ID"},
    {"gitNonCommitOid", "working-tree/empty-tree targets cannot carry an object ID"},
    {"gitComparisonTrees", "Git comparison requires a fixed base and a commit head"},
    {"gitComparisonCount", "scope can contain at most one Git comparison"},
    {"scopeSetShape", "set scope requires 1-64 items and no path/range"},
    {"scopeSetWorkspace", "all set items must use the same workspaceId"},
}};

}  // namespace

support::Expected<RPCErrorPayload, EnvelopeReadError> RPCErrorPayload::read(
    const nlohmann::json& value) {
    if (!value.is_object()) return unexpected(mismatch("error", "expected an object"));
    RPCErrorPayload payload;
    const auto code = value.find("code");
    if (code == value.end())
        return unexpected(
            EnvelopeReadError{EnvelopeReadError::Kind::missingKey, "code", "missing"});
    const auto codeValue = jsonInt64(*code);
    // A JSON integer is required; an integral double written in the text is accepted as such.
    if (!codeValue) return unexpected(mismatch("code", "expected an integer"));
    payload.code = *codeValue;
    const auto message = value.find("message");
    if (message == value.end()) {
        return unexpected(
            EnvelopeReadError{EnvelopeReadError::Kind::missingKey, "message", "missing"});
    }
    if (!message->is_string()) return unexpected(mismatch("message", "expected a string"));
    payload.message = message->get<std::string>();
    const auto data = value.find("data");
    if (data != value.end() && !data->is_null()) payload.data = JSONValue(*data);
    return payload;
}

nlohmann::json RPCErrorPayload::toJson() const {
    nlohmann::json object = nlohmann::json::object();
    object["code"] = code;
    object["message"] = message;
    if (data) object["data"] = data->json();
    return object;
}

std::string RPCErrorPayload::errorDescription() const {
    if (data && data->objectValue()) {
        const auto* reasonCode = data->member("reasonCode");
        const auto* reason = data->member("reason");
        if (reasonCode && reasonCode->is_string() && reason && reason->is_string()) {
            const auto& codeText = reasonCode->get_ref<const std::string&>();
            for (const auto& row : kSafeValidationReasons) {
                if (row.code == codeText && row.text == reason->get_ref<const std::string&>()) {
                    return message + ": " + std::string(row.text);
                }
            }
        }
        const auto* expected = data->member("expected");
        const auto* actual = data->member("actual");
        if (expected && actual) {
            const auto e = jsonInt64(*expected);
            const auto a = jsonInt64(*actual);
            if (e && a)
                return message + " (expected " + std::to_string(*e) + ", actual " +
                       std::to_string(*a) + ").";
        }
    }
    return message;
}

support::Expected<RPCEnvelope, EnvelopeReadError> RPCEnvelope::read(nlohmann::json&& value) {
    if (!value.is_object()) return unexpected(mismatch("", "expected an object"));
    auto& object = value.get_ref<nlohmann::json::object_t&>();
    for (const auto& [name, member] : object) {
        if (name != "jsonrpc" && name != "id" && name != "method" && name != "params" &&
            name != "result" && name != "error") {
            return unexpected(corrupted("", "unknown JSON-RPC envelope field"));
        }
    }
    RPCEnvelope envelope;
    const auto version = object.find("jsonrpc");
    if (version == object.end()) {
        return unexpected(
            EnvelopeReadError{EnvelopeReadError::Kind::missingKey, "jsonrpc", "missing"});
    }
    if (!version->second.is_string()) return unexpected(mismatch("jsonrpc", "expected a string"));
    if (version->second.get_ref<const std::string&>() != "2.0") {
        return unexpected(corrupted("jsonrpc", "jsonrpc must be 2.0"));
    }

    auto id = optionalText(object, "id");
    if (!id) return unexpected(std::move(id).error());
    envelope.id = std::move(*id);
    auto method = optionalText(object, "method");
    if (!method) return unexpected(std::move(method).error());
    envelope.method = std::move(*method);

    if (const auto params = object.find("params");
        params != object.end() && !params->second.is_null()) {
        if (!params->second.is_object())
            return unexpected(mismatch("params", "expected an object"));
        envelope.params = JSONValue(std::move(params->second));
    }
    const auto result = object.find("result");
    const bool hasResultKey = result != object.end();
    const auto error = object.find("error");
    const bool hasErrorKey = error != object.end();
    if (hasResultKey) envelope.result = JSONValue(std::move(result->second));
    if (hasErrorKey && !error->second.is_null()) {
        auto payload = RPCErrorPayload::read(error->second);
        if (!payload) return unexpected(std::move(payload).error());
        envelope.error = std::move(*payload);
    }

    if (envelope.method) {
        const bool valid = !envelope.method->empty() && envelope.params && !hasResultKey &&
                           !hasErrorKey && (!envelope.id || !envelope.id->empty());
        if (!valid)
            return unexpected(corrupted("method", "invalid request or notification envelope"));
    } else {
        const bool valid = envelope.id && !envelope.id->empty() && !envelope.params &&
                           (hasResultKey != hasErrorKey) && (!hasErrorKey || envelope.error);
        if (!valid) return unexpected(corrupted("id", "invalid response envelope"));
    }
    return envelope;
}

nlohmann::json RPCEnvelope::toJson() const {
    nlohmann::json object = nlohmann::json::object();
    object["jsonrpc"] = jsonrpc;
    if (id) object["id"] = *id;
    if (method) object["method"] = *method;
    if (params) object["params"] = params->json();
    if (result) object["result"] = result->json();
    if (error) object["error"] = error->toJson();
    return object;
}

}  // namespace kesto
