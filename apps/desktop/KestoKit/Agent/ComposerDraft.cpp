#include "Agent/ComposerDraft.h"

#include <algorithm>

namespace kesto {

using nlohmann::json;
using support::unexpected;

json TurnImageAttachment::stored() const {
    return {{"attachmentId", attachmentID},
            {"mediaType", mediaType},
            {"width", width},
            {"height", height},
            {"byteSize", byteSize},
            {"sha256", sha256}};
}

Stored<TurnImageAttachment> TurnImageAttachment::fromStored(const json& value) {
    KESTO_READ(id, stored::text(value, "attachmentId"));
    KESTO_READ(mediaType, stored::text(value, "mediaType"));
    KESTO_READ(width, stored::integer(value, "width"));
    KESTO_READ(height, stored::integer(value, "height"));
    KESTO_READ(byteSize, stored::integer(value, "byteSize"));
    KESTO_READ(sha, stored::text(value, "sha256"));
    return TurnImageAttachment{*id, *mediaType, *width, *height, *byteSize, *sha};
}

json ComposerImageAttachment::stored() const {
    json object = TurnImageAttachment::stored();
    object["assetFileName"] = assetFileName;
    return object;
}

Stored<ComposerImageAttachment> ComposerImageAttachment::fromStored(const json& value) {
    KESTO_READ(image, TurnImageAttachment::fromStored(value));
    KESTO_READ(file, stored::text(value, "assetFileName"));
    return ComposerImageAttachment{{*image}, *file};
}

std::string TurnContext::id() const {
    std::string result = std::string(rawValue(kind)) + ":" + path.value_or("") + ":";
    if (range) {
        result += std::to_string(range->start.line) + ":" + std::to_string(range->start.character) +
                  ":" + std::to_string(range->end.line) + ":" +
                  std::to_string(range->end.character);
    } else {
        result += ":";
    }
    return result;
}

std::optional<GitComparisonDescriptor> TurnContext::gitComparison() const {
    if (kind != ScopeKind::gitComparison) return std::nullopt;
    return GitComparisonDescriptor::fromRPCValue(revision);
}

Stored<TurnContext> TurnContext::fromStored(const json& value) {
    TurnContext context;
    auto type = stored::text(value, "type");
    if (!type) return unexpected(type.error());
    auto kind = scopeKindFromRawValue(*type);
    if (!kind) return unexpected(StoredFormError{"\"type\" has an unknown value"});
    context.kind = *kind;
    auto workspace = stored::text(value, "workspaceId");
    if (!workspace) return unexpected(workspace.error());
    context.workspaceID = *workspace;
    auto path = stored::optionalText(value, "path");
    if (!path) return unexpected(path.error());
    context.path = *path;
    if (const auto range = value.find("range"); range != value.end() && !range->is_null()) {
        auto read = SourceRange::fromStored(*range);
        if (!read) return unexpected(read.error());
        context.range = *read;
    }
    if (const auto revision = value.find("revision");
        revision != value.end() && !revision->is_null()) {
        context.revision = JSONValue(*revision);
    }
    return context;
}

void ComposerDraft::upsertContextScope(const ScopeDescriptor& scope, std::size_t maximumCount) {
    const auto same = std::find_if(
        scopes.begin(), scopes.end(),
        [&](const ScopeDescriptor& existing) { return existing.representsSameContext(scope); });
    if (same != scopes.end()) {
        *same = scope;
        return;
    }
    if (scopes.size() < maximumCount) scopes.push_back(scope);
}

bool ComposerDraft::hasSameSubmissionContent(const ComposerDraft& other) const {
    return text == other.text && scopes == other.scopes && images == other.images;
}

bool ComposerDraft::hasGitComparison() const {
    return std::any_of(scopes.begin(), scopes.end(), [](const ScopeDescriptor& scope) {
        return scope.kind == ScopeKind::gitComparison;
    });
}

json ComposerDraft::stored() const {
    json object = {{"text", text}, {"scopes", json::array()}};
    for (const auto& scope : scopes) object["scopes"].push_back(scope.stored());
    if (!images.empty()) {
        object["images"] = json::array();
        for (const auto& image : images) object["images"].push_back(image.stored());
    }
    if (answerPreferences != AnswerPreferences::defaults())
        object["answerPreferences"] = answerPreferences.stored();
    return object;
}

Stored<ComposerDraft> ComposerDraft::fromStored(const json& value) {
    if (!value.is_object()) return unexpected(StoredFormError{"expected an object"});
    ComposerDraft draft;
    auto text = stored::optionalText(value, "text");
    if (!text) return unexpected(text.error());
    draft.text = text->value_or("");
    auto scopes = stored::list<ScopeDescriptor>(value, "scopes", ScopeDescriptor::fromStored);
    if (!scopes) return unexpected(scopes.error());
    draft.scopes = std::move(*scopes);
    auto images =
        stored::list<ComposerImageAttachment>(value, "images", ComposerImageAttachment::fromStored);
    if (!images) return unexpected(images.error());
    draft.images = std::move(*images);
    if (const auto preferences = value.find("answerPreferences");
        preferences != value.end() && !preferences->is_null()) {
        auto read = AnswerPreferences::fromStored(*preferences);
        if (!read) return unexpected(read.error());
        draft.answerPreferences = *read;
    }
    return draft;
}

}  // namespace kesto
