// Review findings: recorded against a model answer, updated against their revision, listed in
// pages. Each change is one "review.changed" history event; a repeated request changes nothing.
#include <algorithm>

#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/repository.h"
#include "kesto-support/utf8.h"
#include "kesto-support/uuid.h"

namespace kesto::store {

using support::unexpected;
using Kind = SessionStoreError::Kind;

namespace {

constexpr std::uint64_t kMaxReviewPageLimit = 50;

SessionStoreError invalid() {
    return SessionStoreError::of(Kind::InvalidReviewRecord);
}

bool bounded_text(std::string_view text, std::size_t limit) {
    return !support::is_blank(text) && text.size() <= limit;
}

}  // namespace

StoreResult<ReviewFinding> JsonlSessionRepository::record_review_finding(
    const protocol::ReviewRecordParams& request) {
    if (!is_durable_identifier(request.request_id) ||
        !bounded_text(request.title, kMaxReviewTitleBytes) ||
        !bounded_text(request.excerpt, kMaxReviewTextBytes) ||
        request.locations.size() > kMaxReviewLocations ||
        !std::all_of(request.locations.begin(), request.locations.end(),
                     [](const ReviewLocation& location) { return location.validate(); }))
        return unexpected(invalid());
    auto mutex = session_lock(request.workspace_id, request.session_id);
    std::lock_guard held(*mutex);
    auto state = session_state(request.workspace_id, request.session_id);
    if (!state) return unexpected(std::move(state).error());
    const SessionProjection& projection = state->projection;
    const std::string digest = review::record_digest(request);
    auto replayed = projection.review.replayed_finding(request.request_id, digest);
    if (!replayed) return unexpected(std::move(replayed).error());
    if (*replayed) return std::move(**replayed);

    auto response = std::find_if(
        projection.turns.begin(), projection.turns.end(), [&](const StoredMessage& turn) {
            return turn.id == request.response_id && turn.role == "assistant" &&
                   turn.state == "complete" && turn.response_kind == "model";
        });
    if (response == projection.turns.end() || !response->run_id) return unexpected(invalid());

    ReviewFinding finding;
    auto existing = std::find_if(projection.review.findings.begin(),
                                 projection.review.findings.end(), [&](const ReviewFinding& f) {
                                     return f.response_id == request.response_id &&
                                            f.excerpt == request.excerpt;
                                 });
    if (existing != projection.review.findings.end()) {
        finding = *existing;
    } else {
        finding.id = support::uuid_v4();
        finding.response_id = request.response_id;
        finding.run_id = *response->run_id;
        finding.title = std::string(support::trim_unicode_white_space(request.title));
        finding.excerpt = request.excerpt;
        finding.locations = request.locations;
        finding.context = review::run_context(projection.inputs, finding.run_id);
        finding.disposition = ReviewDisposition::Pending;
        finding.revision = 1;
        finding.active = true;
    }
    ReviewChange change{request.request_id, digest, finding, 0};
    auto appended = append_history_event(request.workspace_id, request.session_id,
                                         history::event_type::kReviewChanged, change.to_value());
    if (!appended) return unexpected(std::move(appended).error());
    return finding;
}

StoreResult<ReviewFinding> JsonlSessionRepository::update_review_finding(
    const protocol::ReviewUpdateParams& request) {
    if (!is_durable_identifier(request.request_id) || request.reason.size() > kMaxReviewTextBytes)
        return unexpected(invalid());
    auto mutex = session_lock(request.workspace_id, request.session_id);
    std::lock_guard held(*mutex);
    auto state = session_state(request.workspace_id, request.session_id);
    if (!state) return unexpected(std::move(state).error());
    const ReviewState& review = state->projection.review;
    const std::string digest = review::update_digest(request);
    auto replayed = review.replayed_finding(request.request_id, digest);
    if (!replayed) return unexpected(std::move(replayed).error());
    if (*replayed) return std::move(**replayed);

    auto found = std::find_if(review.findings.begin(), review.findings.end(),
                              [&](const ReviewFinding& f) { return f.id == request.finding_id; });
    if (found == review.findings.end()) return unexpected(invalid());
    if (found->revision != request.expected_revision)
        return unexpected(SessionStoreError::of(Kind::ReviewRecordChanged));
    ReviewFinding updated = *found;
    updated.revision += 1;
    updated.disposition = request.disposition;
    updated.reason = request.reason;
    ReviewChange change{request.request_id, digest, updated, 0};
    auto appended = append_history_event(request.workspace_id, request.session_id,
                                         history::event_type::kReviewChanged, change.to_value());
    if (!appended) return unexpected(std::move(appended).error());
    return updated;
}

StoreResult<ReviewFindingPage> JsonlSessionRepository::review_findings(
    std::string_view workspace_id, std::string_view session_id, std::uint64_t offset,
    std::uint64_t limit) {
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    auto state = session_state(workspace_id, session_id);
    if (!state) return unexpected(std::move(state).error());
    auto& findings = state->projection.review.findings;
    if (limit == 0 || limit > kMaxReviewPageLimit || offset > findings.size())
        return unexpected(invalid());
    ReviewFindingPage page;
    page.total = findings.size();
    const auto end = std::min<std::uint64_t>(findings.size(), offset + limit);
    page.findings.assign(std::make_move_iterator(findings.begin() + offset),
                         std::make_move_iterator(findings.begin() + end));
    if (end < page.total) page.next_offset = end;
    return page;
}

}  // namespace kesto::store
