#include "kesto-session-store/review.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-support/sha256.h"
#include "kesto-support/utf8.h"

namespace kesto::protocol::read {
template struct Reading<store::ReviewFinding>;
template struct Reading<store::ReviewChange>;
template struct Reading<store::ReviewState>;
template struct TextReading<ReviewLocation>;
template struct TextReading<store::ReviewFinding>;
template struct TextReading<store::ReviewChange>;
template struct TextReading<store::ReviewState>;
}  // namespace kesto::protocol::read

namespace kesto::store {
namespace {

using support::unexpected;

SessionStoreError invalid() {
    return SessionStoreError::of(SessionStoreError::Kind::InvalidReviewRecord);
}

template <class T>
std::uint64_t compact_length(const T& record) {
    return protocol::write::to_direct(record).size();
}

// Rules 2 to 5 of a change: the finding's texts, locations and context, and its identifiers.
bool change_is_sound(const ReviewState& state, const ReviewChange& change) {
    const ReviewFinding& f = change.finding;
    if (support::is_blank(f.title) || f.title.size() > kMaxReviewTitleBytes) return false;
    if (support::is_blank(f.excerpt) || f.excerpt.size() > kMaxReviewTextBytes) return false;
    if (f.reason.size() > kMaxReviewTextBytes) return false;
    if (f.locations.size() > kMaxReviewLocations) return false;
    if (!std::all_of(f.locations.begin(), f.locations.end(),
                     [](const ReviewLocation& l) { return l.validate(); })) {
        return false;
    }
    if (f.context.size() > kMaxReviewContextItems) return false;
    if (compact_length(f.context) > kMaxReviewContextBytes) return false;
    if (!protocol::is_valid_message_identifier(f.response_id) ||
        !protocol::is_valid_run_identifier(f.run_id) ||
        !protocol::is_valid_durable_identifier(f.id) ||
        !protocol::is_valid_durable_identifier(change.request_id)) {
        return false;
    }
    return std::none_of(state.changes.begin(), state.changes.end(),
                        [&](const ReviewChange& c) { return c.request_id == change.request_id; });
}

// What an update may not change.
bool same_fixed_fields(const ReviewFinding& a, const ReviewFinding& b) {
    return a.response_id == b.response_id && a.run_id == b.run_id &&
           same_json_values(a.context, b.context) && a.excerpt == b.excerpt &&
           a.locations == b.locations && a.title == b.title && a.active == b.active;
}

bool same_finding(const ReviewFinding& a, const ReviewFinding& b) {
    return same_fixed_fields(a, b) && a.id == b.id && a.disposition == b.disposition &&
           a.reason == b.reason && a.revision == b.revision;
}

}  // namespace

void ReviewFinding::to_json(std::string& out) const {
    protocol::write::append_direct(out, *this);
}
nlohmann::json ReviewFinding::to_value() const {
    return protocol::write::to_value(*this);
}
void ReviewChange::to_json(std::string& out) const {
    protocol::write::append_direct(out, *this);
}
nlohmann::json ReviewChange::to_value() const {
    return protocol::write::to_value(*this);
}
void ReviewState::to_json(std::string& out) const {
    protocol::write::append_direct(out, *this);
}

support::Expected<void, SessionStoreError> ReviewState::apply_change(ReviewChange change,
                                                                     std::uint64_t sequence) {
    if (changes.size() >= kMaxReviewChanges) return unexpected(invalid());
    if (!change_is_sound(*this, change)) return unexpected(invalid());

    change.sequence = sequence;
    const std::uint64_t finding_length = compact_length(change.finding);
    const std::uint64_t change_length = compact_length(change);
    const auto stored = std::find_if(findings.begin(), findings.end(), [&](const ReviewFinding& f) {
        return f.id == change.finding.id;
    });
    if (stored != findings.end()) {
        const bool next_revision = stored->revision != std::numeric_limits<std::uint64_t>::max() &&
                                   change.finding.revision == stored->revision + 1;
        if (!next_revision && !same_finding(change.finding, *stored)) return unexpected(invalid());
        if (!same_fixed_fields(change.finding, *stored)) return unexpected(invalid());
    } else if (change.finding.revision != 1 || findings.size() >= kMaxReviewFindings) {
        return unexpected(invalid());
    }

    ReviewSizeIndex& index = ensure_size_index();
    if (stored != findings.end()) {
        index.finding_sizes[static_cast<std::size_t>(stored - findings.begin())] = finding_length;
        *stored = change.finding;
    } else {
        index.finding_sizes.push_back(finding_length);
        findings.push_back(change.finding);
    }
    index.change_bytes += change_length;
    changes.push_back(std::move(change));

    if (encoded_len() > kMaxReviewStateBytes)
        return unexpected(SessionStoreError::limit_exhausted(storage_limit::kReviewRecords));
    return {};
}

support::Expected<std::optional<ReviewFinding>, SessionStoreError> ReviewState::replayed_finding(
    std::string_view request_id, std::string_view digest) const {
    const auto found = std::find_if(changes.begin(), changes.end(), [&](const ReviewChange& c) {
        return c.request_id == request_id;
    });
    if (found == changes.end()) return std::optional<ReviewFinding>();
    if (found->digest != digest) return unexpected(invalid());
    return std::optional<ReviewFinding>(found->finding);
}

void ReviewState::mark_active(const std::vector<std::string>& visible_message_ids) {
    for (ReviewFinding& finding : findings) {
        finding.active = std::find(visible_message_ids.begin(), visible_message_ids.end(),
                                   finding.response_id) != visible_message_ids.end();
    }
    // A finding's length depends on the flag.
    size_index_.reset();
}

std::uint64_t ReviewState::encoded_len() const {
    if (!size_index_) {
        std::string out;
        out.reserve(128);
        to_json(out);
        return out.size();
    }
    const std::uint64_t n = changes.size();
    const std::uint64_t m = findings.size();
    return size_index_->change_bytes +
           std::accumulate(size_index_->finding_sizes.begin(), size_index_->finding_sizes.end(),
                           std::uint64_t{0}) +
           (n > 0 ? n + 27 : 28) + (m > 0 ? m - 1 : 0);
}

const ReviewSizeIndex& ReviewState::size_index() {
    return ensure_size_index();
}

ReviewSizeIndex& ReviewState::ensure_size_index() {
    if (!size_index_) {
        ReviewSizeIndex index;
        index.finding_sizes.reserve(findings.size());
        for (const ReviewFinding& finding : findings)
            index.finding_sizes.push_back(compact_length(finding));
        for (const ReviewChange& change : changes) index.change_bytes += compact_length(change);
        size_index_ = std::move(index);
    }
    return *size_index_;
}

namespace review {

std::vector<nlohmann::json> run_context(const RunInputs& inputs, std::string_view run_id) {
    const auto input = inputs.run_inputs.find(std::string(run_id));
    if (input == inputs.run_inputs.end()) return {};
    if (const auto c = inputs.continuations.find(input->second); c != inputs.continuations.end())
        return c->second.context;
    if (const auto q = inputs.queries.find(input->second); q != inputs.queries.end())
        return q->second.context;
    return {};
}

std::string record_digest(const protocol::ReviewRecordParams& params) {
    return support::sha256_hex(protocol::write::to_direct(params));
}

std::string update_digest(const protocol::ReviewUpdateParams& params) {
    return support::sha256_hex(protocol::write::to_direct(params));
}

}  // namespace review

}  // namespace kesto::store
