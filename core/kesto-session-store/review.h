#pragma once

// Review findings: notes the user records about a completed answer, kept as `review.changed`
// events in the history and replayed into the session's review state. This holds the records and
// their two JSON forms (compact: keys in declaration order; value: an untyped object), the rules
// every change passes before it enters the state, the request digests that make recording and
// updating idempotent, and the context a finding takes over from its run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/review.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/session_store_error.h"
#include "kesto-support/expected.h"

namespace kesto::store {

using protocol::ReviewDisposition;
using protocol::ReviewLocation;

inline constexpr std::size_t kMaxReviewChanges = 1024;
inline constexpr std::size_t kMaxReviewFindings = 128;
inline constexpr std::size_t kMaxReviewTitleBytes = 512;
inline constexpr std::size_t kMaxReviewTextBytes = 4096;  // excerpt and reason
inline constexpr std::size_t kMaxReviewLocations = 16;
inline constexpr std::size_t kMaxReviewContextItems = 16;
inline constexpr std::size_t kMaxReviewContextBytes = 32768;
inline constexpr std::uint64_t kMaxReviewStateBytes = 8388608;

struct ReviewFinding {
    std::string id;
    std::string response_id;
    std::string run_id;
    std::string title;
    std::string excerpt;
    std::vector<ReviewLocation> locations;
    std::vector<nlohmann::json> context;
    ReviewDisposition disposition = ReviewDisposition::Pending;
    std::string reason;
    std::uint64_t revision = 0;
    bool active = false;

    void to_json(std::string& out) const;  // compact form, appended
    nlohmann::json to_value() const;

    friend bool operator==(const ReviewFinding&, const ReviewFinding&) = default;
};

struct ReviewChange {
    std::string request_id;
    std::string digest;  // 64 lowercase hexadecimal digits
    ReviewFinding finding;
    std::uint64_t sequence = 0;  // the carrying event's, set when the change is applied

    void to_json(std::string& out) const;
    // The `review.changed` payload.
    nlohmann::json to_value() const;

    friend bool operator==(const ReviewChange&, const ReviewChange&) = default;
};

// The compact lengths of the state's parts, so a change is checked against the capacity without
// writing the whole state again.
struct ReviewSizeIndex {
    std::vector<std::uint64_t> finding_sizes;  // one per finding, in order
    std::uint64_t change_bytes = 0;            // all changes together
};

struct ReviewState {
    std::vector<ReviewChange> changes;    // in the order of their events
    std::vector<ReviewFinding> findings;  // in the order first recorded; updates replace in place

    // Applies one change carried by the event at `sequence`. On failure the state may hold part
    // of the change; the caller discards it (a failed append or replay drops the projection).
    support::Expected<void, SessionStoreError> apply_change(ReviewChange change,
                                                            std::uint64_t sequence);

    // The finding recorded under `request_id`, when that request was made with `digest`; an
    // InvalidReviewRecord error when it was made with another.
    support::Expected<std::optional<ReviewFinding>, SessionStoreError> replayed_finding(
        std::string_view request_id, std::string_view digest) const;

    // A finding is active exactly while its answer is among `visible_message_ids`.
    void mark_active(const std::vector<std::string>& visible_message_ids);

    // The byte length of the state's compact form.
    std::uint64_t encoded_len() const;
    const ReviewSizeIndex& size_index();

    void to_json(std::string& out) const;

    // The two lists; the size index is a cache and not compared.
    friend bool operator==(const ReviewState& a, const ReviewState& b) {
        return a.changes == b.changes && a.findings == b.findings;
    }

  private:
    ReviewSizeIndex& ensure_size_index();

    std::optional<ReviewSizeIndex> size_index_;
};

namespace review {

// The committed inputs of a session, as far as a finding's context needs them.
struct RunInputs {
    std::unordered_map<std::string, std::string> run_inputs;  // run -> query or control id
    std::unordered_map<std::string, ContinuationCommitIdentity> continuations;
    std::unordered_map<std::string, QueryCommitIdentity> queries;
    friend bool operator==(const RunInputs&, const RunInputs&) = default;
};

// The context list of the input that started `run_id` (continuations first, then queries);
// empty when the run or its input is unknown.
std::vector<nlohmann::json> run_context(const RunInputs& inputs, std::string_view run_id);

// The request digests: SHA-256 of the parameters' compact form, 64 lowercase hexadecimal digits.
std::string record_digest(const protocol::ReviewRecordParams& params);
std::string update_digest(const protocol::ReviewUpdateParams& params);

}  // namespace review

}  // namespace kesto::store

namespace kesto::protocol::read {

template <>
struct RecordTraits<store::ReviewFinding> {
    using R = store::ReviewFinding;
    static constexpr std::string_view name = "ReviewFinding";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),           field("responseId", &R::response_id),
        field("runId", &R::run_id),    field("title", &R::title),
        field("excerpt", &R::excerpt), field("locations", &R::locations),
        field("context", &R::context), field("disposition", &R::disposition),
        field("reason", &R::reason),   field("revision", &R::revision),
        field("active", &R::active),
    };
};

template <>
struct RecordTraits<store::ReviewChange> {
    using R = store::ReviewChange;
    static constexpr std::string_view name = "ReviewChange";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("requestId", &R::request_id),
        field("digest", &R::digest),
        field("finding", &R::finding),
        field("sequence", &R::sequence),
    };
};

template <>
struct RecordTraits<store::ReviewState> {
    using R = store::ReviewState;
    static constexpr std::string_view name = "ReviewState";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("changes", &R::changes), field("findings", &R::findings)};
};

extern template struct Reading<store::ReviewFinding>;
extern template struct Reading<store::ReviewChange>;
extern template struct Reading<store::ReviewState>;
extern template struct TextReading<ReviewLocation>;
extern template struct TextReading<store::ReviewFinding>;
extern template struct TextReading<store::ReviewChange>;
extern template struct TextReading<store::ReviewState>;

}  // namespace kesto::protocol::read
