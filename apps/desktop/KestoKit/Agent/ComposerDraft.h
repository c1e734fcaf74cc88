#pragma once

// A question before it is sent (the composer draft with its scopes, images and preferences), and
// the images and starting contexts of a question as the agent core recorded it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Agent/AnswerPreferences.h"
#include "Agent/ScopeDescriptor.h"
#include "Agent/StoredForm.h"

namespace kesto {

// An image of a sent question as the agent core recorded it.
struct TurnImageAttachment {
    std::string attachmentID;  // "attachmentId" on the wire
    std::string mediaType;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t byteSize = 0;
    std::string sha256;

    nlohmann::json stored() const;
    static Stored<TurnImageAttachment> fromStored(const nlohmann::json& value);
    friend bool operator==(const TurnImageAttachment&, const TurnImageAttachment&) = default;
};

// An image attached to a draft: the same record, plus the name of the file that holds its bytes.
struct ComposerImageAttachment : TurnImageAttachment {
    std::string assetFileName;

    nlohmann::json stored() const;
    static Stored<ComposerImageAttachment> fromStored(const nlohmann::json& value);
    friend bool operator==(const ComposerImageAttachment&,
                           const ComposerImageAttachment&) = default;
};

struct TurnContext {
    ScopeKind kind = ScopeKind::none;
    std::string workspaceID;
    std::optional<std::string> path = std::nullopt;
    std::optional<SourceRange> range = std::nullopt;
    std::optional<JSONValue> revision = std::nullopt;

    // kind:path:startLine:startCharacter:endLine:endCharacter, or kind:path:: without a range.
    std::string id() const;
    std::optional<GitComparisonDescriptor> gitComparison() const;
    std::optional<std::string> shortPath() const { return shortPathOf(path); }
    std::optional<std::string> compactRangeLabel() const { return compactRangeLabelOf(range); }

    nlohmann::json stored() const {
        return scopeWireForm(kind, workspaceID, path, range, revision);
    }
    static Stored<TurnContext> fromStored(const nlohmann::json& value);
    friend bool operator==(const TurnContext&, const TurnContext&) = default;
};

struct ComposerDraft {
    static constexpr std::size_t kMaximumScopes = 64;

    std::string text;
    std::vector<ScopeDescriptor> scopes;
    std::vector<ComposerImageAttachment> images;
    AnswerPreferences answerPreferences = AnswerPreferences::defaults();

    static ComposerDraft empty() { return {}; }

    // Replaces the scope of the same context in place, else appends while there is room.
    void upsertContextScope(const ScopeDescriptor& scope,
                            std::size_t maximumCount = kMaximumScopes);
    // Text, scopes and images equal; the preferences play no part.
    bool hasSameSubmissionContent(const ComposerDraft& other) const;
    bool hasGitComparison() const;

    nlohmann::json stored() const;
    static Stored<ComposerDraft> fromStored(const nlohmann::json& value);
    friend bool operator==(const ComposerDraft&, const ComposerDraft&) = default;
};

}  // namespace kesto
