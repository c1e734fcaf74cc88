#pragma once

// Content search: the request limits, the matcher, the choice of candidate files, the revision
// of a file on disk, and the search of one text (a line searcher of our own feeding a sink that
// builds the match records within the search's shared match and output-byte limits).

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/common.h"
#include "kesto-protocol/workspace_results.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/deadline.h"
#include "kesto-workspace/path_rules.h"
#include "kesto-workspace/workspace_backend.h"
#include "kesto-workspace/workspace_failure.h"

namespace re2 {
class RE2;
}

namespace kesto::workspace {

inline constexpr std::size_t kSearchLineLimit = 262'144;
inline constexpr std::string_view kLineLimitText = "configured allocation limit (262144) exceeded";

using SearchLimitReason = protocol::WorkspaceContentSearchLimitReason;

// The version of the text a match was found in: "metadataHash" with "sha256:…" for a file on
// disk, "bufferRevision" with the overlay's buffer revision number.
struct SearchRevision {
    std::string kind;
    nlohmann::json value;

    friend bool operator==(const SearchRevision&, const SearchRevision&) = default;
};

struct ContextLine {
    std::string text;
    std::uint32_t line = 0;
    bool truncated = false;

    friend bool operator==(const ContextLine&, const ContextLine&) = default;
};

struct ContentSearchMatch {
    std::string path;
    protocol::SourceRange range;  // one line; characters in UTF-16 units of the full line
    std::string line_text;
    bool line_text_truncated = false;
    std::vector<ContextLine> before_context;
    std::vector<ContextLine> after_context;
    bool from_disk = false;
    SearchRevision revision;
};

// An input/output failure inside the search of one text.
struct SearchIoError {
    enum class Kind { Interrupted, TimedOut, InvalidData, Other };
    Kind kind = Kind::Other;
    std::string text;
};

struct FileSearchOutcome {
    std::string path;
    std::vector<ContentSearchMatch> matches;
    std::uint64_t output_bytes = 0;
    std::optional<SearchLimitReason> limit_reason;
    std::optional<SearchIoError> error;
    std::uint64_t bytes_read = 0;  // what the reader delivered, for the caller's total
};

struct ContentSearchTotals {
    std::vector<ContentSearchMatch> matches;
    std::uint64_t output_bytes = 0;
    bool truncated = false;
    std::optional<SearchLimitReason> limit_reason;
};

struct ContentSearchReport {
    std::vector<ContentSearchMatch> matches;
    std::uint64_t files_scanned = 0;
    std::uint64_t bytes_scanned = 0;
    std::uint64_t output_bytes = 0;
    bool truncated = false;
    std::optional<SearchLimitReason> limit_reason;
};

// The compiled matcher; shared read-only by the searches of all candidate files.
class SearchMatcher {
  public:
    // The first match in text[from, end) (the text before `from` is seen as context), as byte
    // offsets. Matches never contain a line feed.
    std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from,
                                                            std::size_t end) const;
    std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text,
                                                            std::size_t from) const {
        return find(text, from, text.size());
    }

  private:
    friend RuleResult<std::shared_ptr<const SearchMatcher>> build_search_matcher(
        const ContentSearchRequest& request);
    std::shared_ptr<const re2::RE2> regex_;
    bool whole_word_ = false;
    std::optional<std::string> literal_;
};

// The limits of a request, each InvalidSearch with its text.
RuleResult<void> validate_search_request(const ContentSearchRequest& request);

RuleResult<std::shared_ptr<const SearchMatcher>> build_search_matcher(
    const ContentSearchRequest& request);

// Whether a workspace file is searched: inside the scope, not excluded or sensitive, matching the
// include globs when there are any and none of the exclude globs. Hidden files are the caller's.
bool content_search_candidate(std::string_view path, std::string_view scope, const GlobSet& include,
                              const GlobSet& exclude, const GlobSet& workspace_excludes);

// Whether the walk keeps (and descends into) an entry: every entry inside the scope and every
// folder on the way down to it. `entry` and `root` are file-system paths.
bool content_walk_scope_filter(std::string_view entry, std::string_view root,
                               std::string_view scope);

SearchRevision metadata_revision(const struct stat& status);

// Searches an overlay's text, or an open file read from its current offset.
FileSearchOutcome search_text(const SearchMatcher& matcher, std::string_view text, std::string path,
                              SearchRevision revision, const ContentSearchRequest& request,
                              const ContentSearchTotals& totals,
                              const support::CancellationToken& cancel, support::Deadline deadline);
FileSearchOutcome search_file(const SearchMatcher& matcher, int fd, std::string path,
                              SearchRevision revision, const ContentSearchRequest& request,
                              const ContentSearchTotals& totals,
                              const support::CancellationToken& cancel, support::Deadline deadline);

// The same for a regular file the caller read `status` of: its "metadataHash" revision is made
// from that status only when the file has a match, and a short read that reaches the status's
// size ends the file.
FileSearchOutcome search_file(const SearchMatcher& matcher, int fd, std::string path,
                              const struct stat& status, const ContentSearchRequest& request,
                              const ContentSearchTotals& totals,
                              const support::CancellationToken& cancel, support::Deadline deadline);

RuleResult<void> merge_file_outcome(ContentSearchTotals& totals, FileSearchOutcome outcome,
                                    const support::CancellationToken& cancel);

// True: the deadline passed, the totals say wallTime and the caller stops.
RuleResult<bool> check_file_deadline(ContentSearchTotals& totals,
                                     const support::CancellationToken& cancel,
                                     support::Deadline deadline);

RuleResult<void> check_search_start(const support::CancellationToken& cancel,
                                    support::Deadline deadline, std::string_view scope);

}  // namespace kesto::workspace
