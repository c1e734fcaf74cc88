#include "git_workspace_backend.h"

#include <fstream>
#include <sstream>

#include "kesto-support/sha256.h"
#include "kesto-workspace/git_policy.h"
#include "kesto-workspace/git_profile.h"

namespace kesto::core::testing {

namespace {

using workspace::WorkspaceError;

support::Unexpected<WorkspaceError> failure(WorkspaceError::Kind kind) {
    WorkspaceError error;
    error.kind = kind;
    return support::unexpected(error);
}

std::string revision_of(std::string_view bytes) {
    return "sha256:" + support::sha256_hex(bytes);
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::uint32_t utf16_length(std::string_view text) {
    std::uint32_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;
        units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace

workspace::ReadResult slice_text(std::string path, std::string_view text,
                                 std::optional<workspace::LineRange> range,
                                 std::uint64_t byte_budget) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        const auto stop = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, stop - at));
        at = stop;
    }
    const std::uint64_t count = lines.size();
    const std::uint64_t start = range ? std::min(range->start, count) : 0;
    const std::uint64_t end = range ? std::clamp(range->end, start, count) : count;
    workspace::ReadResult out;
    out.path = std::move(path);
    for (std::uint64_t i = start; i < end; ++i) {
        if (out.content.size() + lines[i].size() > byte_budget) {
            out.truncated = true;
            break;
        }
        out.content += lines[i];
    }
    out.range.start = {static_cast<std::uint32_t>(start), 0};
    const auto feeds = std::count(out.content.begin(), out.content.end(), '\n');
    const auto last = out.content.rfind('\n');
    out.range.end = {
        static_cast<std::uint32_t>(start + feeds),
        utf16_length(last == std::string::npos ? std::string_view(out.content)
                                               : std::string_view(out.content).substr(last + 1))};
    return out;
}

GitWorkspaceBackend::GitWorkspaceBackend(std::string workspace_id, std::filesystem::path root,
                                         bool offers_mutation)
    : FakeWorkspaceBackend(std::move(workspace_id)),
      root_(std::move(root)),
      offers_mutation_(offers_mutation) {}

std::shared_ptr<workspace::WorkspaceMutationBackend> GitWorkspaceBackend::as_mutation_backend() {
    if (!offers_mutation_) return nullptr;
    return std::static_pointer_cast<workspace::WorkspaceMutationBackend>(shared_from_this());
}

workspace::WorkspaceResult<workspace::ReadResult> GitWorkspaceBackend::read(
    std::string_view path, std::optional<workspace::LineRange> range, std::uint64_t byte_budget) {
    const auto text = read_file(root_ / path);
    if (!text) return failure(WorkspaceError::Kind::NotFound);
    auto out = slice_text(std::string(path), *text, range, byte_budget);
    out.revision = {"contentHash", revision_of(*text)};
    out.source = workspace::ReadSource::Disk;
    return out;
}

workspace::WorkspaceResult<workspace::ReadResult> GitWorkspaceBackend::git_read(
    std::optional<workspace::LineRange> range, std::string_view revision, std::string_view path,
    std::uint64_t byte_budget) {
    if (revision == workspace::kWorktreeRevision) return read(path, range, byte_budget);
    auto shown = git_command({"show", std::string(revision) + ":" + std::string(path)}, 2'097'152);
    if (!shown) return support::unexpected(shown.error());
    auto out = slice_text(std::string(path), shown->stdout_text, range, byte_budget);
    out.revision = {"gitCommit", std::string(revision)};
    out.source = workspace::ReadSource::GitTree;
    return out;
}

workspace::WorkspaceResult<std::string> GitWorkspaceBackend::git_resolve_revision(
    std::string_view revision) {
    workspace::GitRun run;
    run.arguments = workspace::git_command_arguments(
        {"rev-parse", "--verify", std::string(revision) + "^{commit}"}, "/dev/null");
    run.environment = workspace::git_command_environment();
    run.output_limit = 128;
    auto output = workspace::run_git(root_, run);
    if (!output) return support::unexpected(output.error().error());
    auto text = output->standard_output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

workspace::WorkspaceResult<workspace::GitCommandResult> GitWorkspaceBackend::git_command(
    std::vector<std::string> arguments, std::uint64_t max_bytes) {
    ++git_commands_;
    if (before_git) before_git();
    auto allowed = workspace::validate_read_only_git_arguments(
        arguments, [](std::string_view) { return false; });
    if (!allowed) return support::unexpected(allowed.error().error());
    workspace::GitRun run;
    run.arguments = workspace::git_command_arguments(arguments, "/dev/null");
    run.environment = workspace::git_command_environment();
    run.output_limit = max_bytes;
    run.accept_exit_code_1 = true;
    auto output = workspace::run_git(root_, run);
    if (!output) return support::unexpected(output.error().error());
    return workspace::GitCommandResult{std::move(output->standard_output), output->exit_code};
}

workspace::WorkspaceResult<workspace::MutationTextSnapshot>
GitWorkspaceBackend::read_text_for_mutation(std::string_view path) {
    const auto text = read_file(root_ / path);
    if (!text) return failure(WorkspaceError::Kind::NotFound);
    workspace::MutationTextSnapshot snapshot;
    snapshot.path = std::string(path);
    snapshot.text = *text;
    snapshot.revision = revision_of(*text);
    snapshot.size = text->size();
    return snapshot;
}

workspace::WorkspaceResult<std::string> GitWorkspaceBackend::current_text(
    std::string_view path, std::string_view expected_revision) {
    if (before_write) before_write();
    auto current = read_file(root_ / path);
    if (!current) return failure(WorkspaceError::Kind::NotFound);
    if (revision_of(*current) != expected_revision) {
        return failure(WorkspaceError::Kind::RevisionChanged);
    }
    ++writes_;
    return std::move(*current);
}

workspace::WorkspaceResult<workspace::MutationOutcome> GitWorkspaceBackend::replace_text(
    std::string_view path, std::string_view expected_revision, std::string_view text) {
    auto current = current_text(path, expected_revision);
    if (!current) return support::unexpected(current.error());
    write_file(root_ / path, text);
    workspace::MutationOutcome outcome;
    outcome.operation = workspace::MutationOperation::Update;
    outcome.path = std::string(path);
    outcome.before_revision = revision_of(*current);
    outcome.after_revision = revision_of(text);
    outcome.before_byte_size = current->size();
    outcome.after_byte_size = text.size();
    return outcome;
}

workspace::WorkspaceResult<workspace::MutationOutcome> GitWorkspaceBackend::create_text(
    std::string_view path, std::string_view text) {
    if (before_write) before_write();
    if (std::filesystem::exists(root_ / path)) return failure(WorkspaceError::Kind::TargetExists);
    ++writes_;
    std::filesystem::create_directories((root_ / path).parent_path());
    write_file(root_ / path, text);
    workspace::MutationOutcome outcome;
    outcome.operation = workspace::MutationOperation::Create;
    outcome.path = std::string(path);
    outcome.after_revision = revision_of(text);
    outcome.after_byte_size = text.size();
    return outcome;
}

workspace::WorkspaceResult<workspace::MutationOutcome> GitWorkspaceBackend::delete_text(
    std::string_view path, std::string_view expected_revision) {
    auto current = current_text(path, expected_revision);
    if (!current) return support::unexpected(current.error());
    std::filesystem::remove(root_ / path);
    workspace::MutationOutcome outcome;
    outcome.operation = workspace::MutationOperation::Delete;
    outcome.path = std::string(path);
    outcome.before_revision = revision_of(*current);
    outcome.before_byte_size = current->size();
    return outcome;
}

}  // namespace kesto::core::testing
