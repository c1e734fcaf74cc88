#pragma once

// A workspace backend for the tool tests over a real folder: reads and controlled writes of its
// files, and the read-only Git operations through the real git. Every operation the tools do not
// use refuses (FakeWorkspaceBackend). Counts its writes so tests can show that none happened.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-workspace/workspace_mutation_backend.h"

namespace kesto::core::testing {

class GitWorkspaceBackend final : public test_support::FakeWorkspaceBackend,
                                  public workspace::WorkspaceMutationBackend,
                                  public std::enable_shared_from_this<GitWorkspaceBackend> {
  public:
    GitWorkspaceBackend(std::string workspace_id, std::filesystem::path root,
                        bool offers_mutation = true);

    const std::filesystem::path& root() const { return root_; }
    int writes() const { return writes_.load(); }
    int git_commands() const { return git_commands_.load(); }
    // Runs inside every git_command before Git starts (a test may block here).
    std::function<void()> before_git;
    // Runs inside every write before it touches the file.
    std::function<void()> before_write;

    std::shared_ptr<workspace::WorkspaceMutationBackend> as_mutation_backend() override;

    workspace::WorkspaceResult<workspace::ReadResult> read(
        std::string_view path, std::optional<workspace::LineRange> range,
        std::uint64_t byte_budget) override;
    workspace::WorkspaceResult<workspace::ReadResult> git_read(
        std::optional<workspace::LineRange> range, std::string_view revision, std::string_view path,
        std::uint64_t byte_budget) override;
    workspace::WorkspaceResult<std::string> git_resolve_revision(
        std::string_view revision) override;
    workspace::WorkspaceResult<workspace::GitCommandResult> git_command(
        std::vector<std::string> arguments, std::uint64_t max_bytes) override;

    workspace::WorkspaceResult<workspace::MutationTextSnapshot> read_text_for_mutation(
        std::string_view path) override;
    workspace::WorkspaceResult<workspace::MutationOutcome> replace_text(
        std::string_view path, std::string_view expected_revision, std::string_view text) override;
    workspace::WorkspaceResult<workspace::MutationOutcome> create_text(
        std::string_view path, std::string_view text) override;
    workspace::WorkspaceResult<workspace::MutationOutcome> delete_text(
        std::string_view path, std::string_view expected_revision) override;

  private:
    // The file's text when it is still at the expected revision; counts the write to come.
    workspace::WorkspaceResult<std::string> current_text(std::string_view path,
                                                         std::string_view expected_revision);

    std::filesystem::path root_;
    bool offers_mutation_;
    std::atomic<int> writes_ = 0;
    std::atomic<int> git_commands_ = 0;
};

// Whole lines [start, end) of `text` within `byte_budget`, with the range they cover.
workspace::ReadResult slice_text(std::string path, std::string_view text,
                                 std::optional<workspace::LineRange> range,
                                 std::uint64_t byte_budget);

}  // namespace kesto::core::testing
