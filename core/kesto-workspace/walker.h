#pragma once

// The workspace's directory walk: from an open folder descriptor, entries sorted by name bytes,
// depth first, links never followed, folders opened without following links relative to their
// parent, ignore files honoured as asked, and a filter that prunes (a pruned folder is never
// entered).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-support/cancellation.h"
#include "kesto-workspace/ignore_rules.h"

namespace kesto::workspace {

enum class WalkEntryType { File, Folder, Link, Other };

struct WalkEntry {
    std::string_view relative;  // the file-system bytes below the root, "/"-separated
    std::string_view name;
    WalkEntryType type = WalkEntryType::Other;
    int folder_fd = -1;  // the open folder holding the entry, valid during the visit
    std::size_t depth = 1;
};

// Where the walk's Git ignore rules come from: the repository holding the root (if any), its
// exclude file and the user's excludes file.
struct IgnoreSources {
    bool in_repository = false;
    std::string lead;  // the root's path inside the repository followed by "/", or ""
    std::vector<std::shared_ptr<const IgnoreRules>> repository_rules;  // lowest precedence first
    std::vector<std::shared_ptr<const IgnoreRules>> ancestor_rules;    // .gitignore above the root

    // Looks for the repository at `root` (canonical) and above; `excludes_file` is the user's.
    static IgnoreSources discover(const std::string& root, const std::string& excludes_file);
};

struct WalkOptions {
    bool include_hidden = true;
    bool git_ignore = false;  // .gitignore files and the repository's rules, inside a repository
    bool dot_ignore = true;   // .ignore files
    std::shared_ptr<const IgnoreSources> sources;
    // False: the entry is neither visited nor entered.
    std::function<bool(const WalkEntry&)> keep;
    // Looked at before every entry, ignored ones included: once cancelled the walk stops.
    support::CancellationToken cancel = support::CancellationToken::none();
};

enum class WalkStep { Continue, Stop };

struct WalkFailure {
    std::string relative;
    int error_number = 0;
};

using WalkVisitor = std::function<WalkStep(const WalkEntry&)>;
using WalkErrorHandler = std::function<WalkStep(const WalkFailure&)>;

// Walks below `root_fd` (not closed). Returns Stop when a callback or the cancellation stopped
// the walk.
WalkStep walk_tree(int root_fd, const WalkOptions& options, const WalkVisitor& visit,
                   const WalkErrorHandler& on_error);

}  // namespace kesto::workspace
