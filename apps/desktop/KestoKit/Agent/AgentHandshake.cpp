#include "Agent/AgentHandshake.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string_view>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "Documents/JSONValue.h"
#include "kesto-contract/kap_contract.h"

namespace kesto {

namespace {

using nlohmann::json;

const json* member(const json* value, std::string_view key) {
    if (!value || !value->is_object()) return nullptr;
    const auto found = value->find(std::string(key));
    return found == value->end() ? nullptr : &*found;
}

bool isTrue(const json* value, std::string_view key) {
    const json* m = member(value, key);
    return m && m->is_boolean() && m->get<bool>();
}

bool isFalse(const json* value, std::string_view key) {
    const json* m = member(value, key);
    return m && m->is_boolean() && !m->get<bool>();
}

bool isInteger(const json* value, std::string_view key, std::int64_t n) {
    const json* m = member(value, key);
    if (!m) return false;
    const auto i = jsonInt64(*m);
    return i && *i == n;
}

bool atLeast(const json* value, std::string_view key, std::int64_t n) {
    const json* m = member(value, key);
    if (!m) return false;
    const auto i = jsonInt64(*m);
    return i && *i >= n;
}

bool isString(const json* value, std::string_view key, std::string_view s) {
    const json* m = member(value, key);
    return m && m->is_string() && m->get_ref<const std::string&>() == s;
}

std::set<std::string> stringSet(const json* value, std::string_view key) {
    std::set<std::string> set;
    const json* m = member(value, key);
    if (!m || !m->is_array()) return set;
    for (const auto& item : *m) {
        if (item.is_string()) set.insert(item.get<std::string>());
    }
    return set;
}

bool containsAll(const std::set<std::string>& set,
                 std::initializer_list<std::string_view> required) {
    return std::all_of(required.begin(), required.end(),
                       [&](std::string_view r) { return set.count(std::string(r)) != 0; });
}

bool objectWithMembers(const json* value) {
    return value && value->is_object() && !value->empty();
}

bool exactlyRustSwift(const json* value, std::string_view key) {
    const json* m = member(value, key);
    return m && m->is_array() && m->size() == 2 && (*m)[0] == "rust" && (*m)[1] == "swift";
}

bool identifierBytes(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::size_t graphemeCount(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return text.size();
    const auto unicode = icu::UnicodeString::fromUTF8(text);
    breaks->setText(unicode);
    std::size_t count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

KestoError invalid(std::string message) {
    return KestoError{KestoError::Kind::invalidProtocol, std::move(message)};
}

json languageArray(const std::vector<std::string>& ids) {
    json array = json::array();
    for (const auto& id : ids) array.push_back(id);
    return array;
}

}  // namespace

json AgentHandshake::initializeParams(const std::string& appVersion, const std::string& locale) {
    json servers = json::array();
    for (const auto& server : SemanticServerCatalog::builtIn()) {
        servers.push_back({{"id", server.id}, {"languageIds", languageArray(server.languageIDs)}});
    }
    json semantic = {
        {"languages", languageArray(SemanticServerCatalog::supportedLanguageIDs())},
        {"servers", servers},
        {"readingLanguages", {"rust", "swift"}},
        {"developmentLanguages", {"rust", "swift"}},
    };
    for (const char* flag : {"definition",
                             "references",
                             "implementations",
                             "callHierarchy",
                             "rustDependencyRepairContext",
                             "editorDevelopment",
                             "workspaceDevelopmentTrust",
                             "completion",
                             "completionResolve",
                             "signatureHelp",
                             "formatting",
                             "diagnostics",
                             "checkCancellation",
                             "documentSymbols",
                             "hover",
                             "workspaceSymbols",
                             "prewarm",
                             "overlaySync",
                             "cancellation",
                             "textSearchFallback"}) {
        semantic[flag] = true;
    }
    json capabilities = {
        {"workspaceGrantKinds", {"nativePath"}},
        {"hostServices", {"credential.get", "consent.request"}},
        {"bufferOverlay", {{"fullText", true}}},
        {"workspaceFileSearch", {{"fuzzy", true}, {"cancellation", true}, {"maxResults", 100}}},
        {"workspaceContentSearch",
         {{"literal", true},
          {"smartCase", true},
          {"cancellation", true},
          {"maxResults", 1000},
          {"regex", true},
          {"caseModes", true},
          {"wholeWord", true},
          {"pathFilters", true}}},
        {"semanticNavigation", semantic},
        {"ui", {{"markdown", true}, {"citations", true}}},
        {"sessionStore", true},
    };
    return {
        {"protocolVersions", {std::string(contract::kProtocolVersion)}},
        {"client", {{"name", "Kesto Linux"}, {"version", appVersion}}},
        {"locale", locale},
        {"maxMessageBytes", 16777216},
        {"capabilities", capabilities},
    };
}

bool AgentHandshake::hasCompatibleExplorationCapability(const json* value) {
    return objectWithMembers(value) && isInteger(value, "maxConcurrent", 8) &&
           isInteger(value, "maxBatchChildren", 16) && isTrue(value, "readOnly") &&
           isFalse(value, "recursive") && isTrue(value, "defaultTranscript") &&
           isTrue(value, "liveProgress");
}

bool AgentHandshake::hasCompatibleAnswerPreferencesCapability(const json* value) {
    return containsAll(stringSet(value, "evidenceDepth"), {"quick", "balanced", "deep"}) &&
           containsAll(stringSet(value, "verbosity"), {"concise", "balanced", "detailed"}) &&
           containsAll(stringSet(value, "register"), {"adaptive", "plain", "technical"}) &&
           containsAll(stringSet(value, "visualization"), {"automatic", "prefer", "avoid"});
}

bool AgentHandshake::hasCompatibleWorkspaceAgentAccessCapability(const json* value) {
    return objectWithMembers(value) && isString(value, "defaultMode", "readOnly") &&
           isTrue(value, "runScopedTextMutation") &&
           stringSet(value, "mutationCapabilities") ==
               std::set<std::string>{"replaceText", "createFile", "deleteFile"};
}

bool AgentHandshake::hasCompatibleSessionStoreCapability(const json* value) {
    return objectWithMembers(value) && isString(value, "owner", "core") &&
           isString(value, "format", "jsonl") && isInteger(value, "storageVersion", 12) &&
           isInteger(value, "eventSchemaVersion", 14) && isTrue(value, "sessionFork") &&
           isTrue(value, "sideQuestions");
}

support::Expected<std::vector<SemanticServerDescriptor>, KestoError>
AgentHandshake::decodeSemanticServerDescriptors(const json* value) {
    using support::unexpected;
    if (!value || !value->is_array() || value->empty() || value->size() > 32) {
        return unexpected(
            invalid("The embedded Core returned an invalid language-server registry."));
    }
    const auto descriptorError = [] {
        return unexpected(
            invalid("The embedded Core returned an invalid language-server descriptor."));
    };
    std::set<std::string> serverIDs;
    std::set<std::string> languageIDs;
    std::vector<SemanticServerDescriptor> descriptors;
    for (const auto& element : *value) {
        if (!element.is_object() || element.size() != 4 || !element.contains("id") ||
            !element.contains("displayName") || !element.contains("languageIds") ||
            !element.contains("managedInstallSupported")) {
            return descriptorError();
        }
        const auto& id = element["id"];
        if (!id.is_string()) return descriptorError();
        const auto& idText = id.get_ref<const std::string&>();
        if (idText.empty() || idText.size() > 64 || !identifierBytes(idText) || idText[0] < 'a' ||
            idText[0] > 'z') {
            return descriptorError();
        }
        if (!serverIDs.insert(idText).second) return descriptorError();
        const auto& displayName = element["displayName"];
        if (!displayName.is_string() || displayName.get_ref<const std::string&>().empty() ||
            graphemeCount(displayName.get_ref<const std::string&>()) > 100) {
            return descriptorError();
        }
        const auto& languages = element["languageIds"];
        if (!languages.is_array() || languages.empty() || languages.size() > 16)
            return descriptorError();
        const auto& managed = element["managedInstallSupported"];
        if (!managed.is_boolean()) return descriptorError();
        SemanticServerDescriptor descriptor{
            idText, displayName.get<std::string>(), {}, managed.get<bool>()};
        for (const auto& language : languages) {
            if (!language.is_string() || language.get_ref<const std::string&>().empty() ||
                language.get_ref<const std::string&>().size() > 64 ||
                !identifierBytes(language.get_ref<const std::string&>()) ||
                !languageIDs.insert(language.get<std::string>()).second) {
                return unexpected(
                    invalid("The embedded Core returned an invalid language-server language ID."));
            }
            descriptor.languageIDs.push_back(language.get<std::string>());
        }
        descriptors.push_back(std::move(descriptor));
    }
    return descriptors;
}

support::Expected<std::vector<SemanticServerDescriptor>, KestoError> AgentHandshake::checkResult(
    const json& result) {
    using support::unexpected;
    const json* r = &result;
    const json* c = member(r, "capabilities");
    if (!isString(r, "protocolVersion", contract::kProtocolVersion)) {
        return unexpected(invalid("The embedded Core uses an incompatible protocol version."));
    }
    if (!isTrue(c, "workspaceReferenceResolution")) {
        return unexpected(invalid("The embedded Core does not support code reference resolution."));
    }
    if (!isTrue(c, "plainTextResults"))
        return unexpected(invalid("The embedded Core does not support plain-text results."));
    if (!hasCompatibleExplorationCapability(member(c, "exploration"))) {
        return unexpected(
            invalid("The embedded Core does not support bounded read-only exploration."));
    }
    const json* revision = member(c, "queryRevision");
    if (!(isTrue(revision, "appendOnly") && isTrue(revision, "preservesStartingContext") &&
          isTrue(revision, "truncatesSuffix"))) {
        return unexpected(
            invalid("The embedded Core does not support append-only query revision."));
    }
    // The core names this flag latestRunRuntimeNoticeOnly; that is the name checked.
    const json* continuation = member(c, "runContinuation");
    if (!(isTrue(continuation, "latestRunRuntimeNoticeOnly") &&
          isTrue(continuation, "preservesCompletedObservations") &&
          isTrue(continuation, "typedControl") && isTrue(continuation, "coreOwnedContent"))) {
        return unexpected(
            invalid("The embedded Core does not support recoverable run continuation."));
    }
    if (!hasCompatibleAnswerPreferencesCapability(member(c, "answerPreferences"))) {
        return unexpected(
            invalid("The embedded Core does not support the required answer preferences."));
    }
    if (!hasCompatibleWorkspaceAgentAccessCapability(member(c, "workspaceAgentAccess"))) {
        return unexpected(
            invalid("The embedded Core does not support run-scoped workspace text mutation."));
    }
    if (!hasCompatibleSessionStoreCapability(member(c, "sessionStore"))) {
        return unexpected(
            invalid("The embedded Core uses an incompatible session storage contract."));
    }
    const json* image = member(c, "imageInput");
    if (!(isString(image, "transport", "inlineBase64") && isInteger(image, "maximumCount", 4) &&
          isInteger(image, "maximumTotalBytes", 10485760))) {
        return unexpected(
            invalid("The embedded Core does not support the required image-input contract."));
    }
    if (!containsAll(stringSet(c, "modelApiTypes"), {"openai", "openaiResponses", "anthropic"})) {
        return unexpected(
            invalid("The embedded Core does not support the configured model API types."));
    }
    if (!containsAll(stringSet(c, "modelAuthenticationModes"), {"apiKey", "oauth"})) {
        return unexpected(invalid(
            "The embedded Core does not support the configured model authentication modes."));
    }
    const json* orvanel = member(member(c, "builtInModelProviders"), "orvanel");
    if (!(orvanel && isString(orvanel, "endpoint", contract::kOrvanelGatewayBaseUrl) &&
          containsAll(stringSet(orvanel, "apiTypes"), {"openaiResponses", "anthropic"}) &&
          containsAll(stringSet(orvanel, "authenticationModes"), {"apiKey", "oauth"}))) {
        return unexpected(
            invalid("The embedded Core does not support the built-in Orvanel model provider."));
    }
    const json* fileSearch = member(c, "workspaceFileSearch");
    if (!(isTrue(fileSearch, "fuzzy") && isTrue(fileSearch, "cancellation") &&
          atLeast(fileSearch, "maxResults", 100))) {
        return unexpected(
            invalid("The embedded Core does not support cancellable workspace file search."));
    }
    const json* contentSearch = member(c, "workspaceContentSearch");
    bool contentOk = true;
    for (const char* flag : {"regex", "caseModes", "wholeWord", "pathFilters", "literal",
                             "smartCase", "cancellation"}) {
        contentOk = contentOk && isTrue(contentSearch, flag);
    }
    if (!(contentOk && atLeast(contentSearch, "maxResults", 1000))) {
        return unexpected(
            invalid("The embedded Core does not support cancellable workspace content search."));
    }

    const json* semantic = member(c, "semanticNavigation");
    const auto languages = stringSet(semantic, "languages");
    auto descriptors = decodeSemanticServerDescriptors(member(semantic, "servers"));
    if (!descriptors) return unexpected(std::move(descriptors).error());
    std::set<std::string> served;
    for (const auto& d : *descriptors) served.insert(d.languageIDs.begin(), d.languageIDs.end());
    bool semanticOk = served == languages;
    for (const char* flag : {"definition", "references", "implementations", "callHierarchy"}) {
        semanticOk = semanticOk && isTrue(semantic, flag);
    }
    semanticOk = semanticOk && exactlyRustSwift(semantic, "readingLanguages") &&
                 isTrue(semantic, "rustDependencyRepairContext") &&
                 isTrue(semantic, "editorDevelopment") &&
                 exactlyRustSwift(semantic, "developmentLanguages");
    for (const char* flag :
         {"workspaceDevelopmentTrust", "completion", "completionResolve", "signatureHelp",
          "formatting", "diagnostics", "checkCancellation", "documentSymbols", "hover",
          "workspaceSymbols", "prewarm", "overlaySync", "cancellation", "textSearchFallback"}) {
        semanticOk = semanticOk && isTrue(semantic, flag);
    }
    if (!semanticOk)
        return unexpected(invalid("The embedded Core does not support safe semantic navigation."));
    return descriptors;
}

}  // namespace kesto
