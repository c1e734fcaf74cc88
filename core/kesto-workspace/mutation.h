#pragma once

// The file primitives of the agent's permitted edits. Every call works relative to an open
// handle of the target's parent folder, so the target is always one name component, and no
// symbolic link is followed.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kesto-support/posix.h"
#include "kesto-workspace/workspace_failure.h"

namespace kesto::workspace {

inline constexpr std::uint64_t kMutationSizeLimit = 2'097'152;

struct MutationReadResult {
    std::string path;  // the workspace path, for messages
    std::string text;
    std::string revision;  // "sha256:" and 64 lowercase hexadecimal digits of the bytes
    std::uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;  // file type bit and the twelve permission bits
};

struct StagingFile {
    support::UniqueFd fd;  // write-only
    std::string name;
};

RuleResult<MutationReadResult> read_mutation_target(int folder, std::string_view name,
                                                    std::string_view path);

std::string content_revision(std::string_view bytes);

RuleResult<void> check_expected_revision(const MutationReadResult& read, std::string_view expected);

// The name still refers to the file that was read (same device and inode, a regular file).
RuleResult<void> check_same_file(int folder, std::string_view name, const MutationReadResult& read,
                                 std::string_view path);

RuleResult<void> check_new_text(std::string_view text, std::string_view path, std::uint64_t limit);

// ".kesto-mutation-<pid>-<counter>.tmp", created exclusively with mode 0600; up to 16 names.
RuleResult<StagingFile> create_staging_file(int folder, std::string_view path);

// The name the next staging attempt of this process will use, and how names are formed.
std::uint64_t peek_staging_counter() noexcept;
std::string staging_file_name(pid_t pid, std::uint64_t counter);

RuleResult<void> rename_into_place(int folder, std::string_view staging, std::string_view target,
                                   std::string_view path);

// Replaces the text of an existing file whose content revision is still `expected_revision`:
// staged beside it with the target's permission bits, forced to storage, checked again against
// the target, renamed over it and the folder forced to storage. The staging file is removed
// when a step after its creation fails. Gives the new content revision.
RuleResult<std::string> replace_file_text(int folder, std::string_view name, std::string_view path,
                                          std::string_view expected_revision,
                                          std::string_view text);

}  // namespace kesto::workspace
