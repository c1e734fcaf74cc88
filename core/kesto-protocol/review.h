#pragma once

// The params records of the review requests (`session/review.list`, `session/review.record`,
// `session/review.update`) and the location of a review finding. Every record refuses keys it does
// not know and has no defaults. The values are checked by the core runtime and the session store,
// not by the request server; the one check here is the location's, which the store applies to
// every location of a finding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::protocol {

inline constexpr std::size_t kMaxReviewLocationPathBytes = 4096;

// A file of a finding and, optionally, the 1-based lines it covers.
struct ReviewLocation {
    std::string path;
    std::optional<std::uint32_t> start_line;
    std::optional<std::uint32_t> end_line;

    // Whether the path is a plain workspace-relative path and the lines form a range. Only valid or
    // invalid: the caller chooses the message.
    bool validate() const noexcept;

    friend bool operator==(const ReviewLocation&, const ReviewLocation&) = default;
};

// session/review.list: one page of a session's findings.
struct ReviewListParams {
    std::string workspace_id;
    std::string session_id;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
};

// session/review.record. The declaration order is also the key order of the request digest.
struct ReviewRecordParams {
    std::string workspace_id;
    std::string session_id;
    std::string request_id;
    std::string response_id;
    std::string title;
    std::string excerpt;
    std::vector<ReviewLocation> locations;
};

// session/review.update. The declaration order is also the key order of the request digest.
struct ReviewUpdateParams {
    std::string workspace_id;
    std::string session_id;
    std::string request_id;
    std::string finding_id;
    std::uint64_t expected_revision = 0;
    ReviewDisposition disposition = ReviewDisposition::Pending;
    std::string reason;
};

}  // namespace kesto::protocol

namespace kesto::protocol::read {

template <>
struct RecordTraits<ReviewLocation> {
    using R = ReviewLocation;
    static constexpr std::string_view name = "ReviewLocation";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // The lines are optional without a default: null or a missing key gives no value, but the
    // array form still needs their positions. Written, they are null when absent.
    static constexpr auto fields =
        std::tuple{field("path", &R::path), field("startLine", &R::start_line).null_when_absent(),
                   field("endLine", &R::end_line).null_when_absent()};
};

template <>
struct RecordTraits<ReviewListParams> {
    using R = ReviewListParams;
    static constexpr std::string_view name = "ReviewListParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("sessionId", &R::session_id),
        field("offset", &R::offset).named("usize"),
        field("limit", &R::limit).named("usize"),
    };
};

template <>
struct RecordTraits<ReviewRecordParams> {
    using R = ReviewRecordParams;
    static constexpr std::string_view name = "ReviewRecordParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("sessionId", &R::session_id),
        field("requestId", &R::request_id),
        field("responseId", &R::response_id),
        field("title", &R::title),
        field("excerpt", &R::excerpt),
        field("locations", &R::locations),
    };
};

template <>
struct RecordTraits<ReviewUpdateParams> {
    using R = ReviewUpdateParams;
    static constexpr std::string_view name = "ReviewUpdateParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("sessionId", &R::session_id),
        field("requestId", &R::request_id),
        field("findingId", &R::finding_id),
        field("expectedRevision", &R::expected_revision),
        field("disposition", &R::disposition),
        field("reason", &R::reason),
    };
};

// Defined in review.cpp.
extern template struct Reading<ReviewLocation>;
extern template struct Reading<ReviewListParams>;
extern template struct Reading<ReviewRecordParams>;
extern template struct Reading<ReviewUpdateParams>;

}  // namespace kesto::protocol::read
