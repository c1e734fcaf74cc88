// Swift package preparation and the Rust repair context: project work the application asks for
// by file, bounded in time and confined to the workspace's rules.
#include <future>

#include "kesto-language-service/repair_context.h"
#include "kesto-language-service/swift_preparation.h"
#include "kesto-support/task.h"
#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/semantic_common.h"

namespace kesto::workspace {

using lsp::LanguageServiceError;
using semantic::failure;
using semantic::LsKind;

WorkspaceResult<void> LocalWorkspace::prepare_swift_project(
    std::string_view path, const support::CancellationToken& token) {
    if (auto allowed = paths_.ensure_overlay_path_allowed(path); !allowed) {
        return support::unexpected(std::move(allowed).error());
    }
    auto prepared = lsp::swift::prepare(*language_, std::string(path), token);
    if (!prepared) return failure(std::move(prepared).error());
    return {};
}

WorkspaceResult<contract::KAPRustDependencyRepairContext> LocalWorkspace::rust_repair_context(
    std::string_view path, const support::CancellationToken& token) {
    if (auto allowed = paths_.ensure_overlay_path_allowed(path); !allowed) {
        return support::unexpected(std::move(allowed).error());
    }
    const auto filter = workspace_file_filter();
    if (language_->shutting_down()) return failure(LanguageServiceError::cancelled());
    if (semantic::server_for_path(path) != lsp::SemanticServerId::RustAnalyzer) {
        return failure(LsKind::UnsupportedLanguage, std::string(path));
    }
    const lsp::ServerProfile profile{true, false, lsp::SemanticServerId::RustAnalyzer};
    auto context = language_->project_context(std::string(path), profile, token, false);
    if (!context) return failure(std::move(context).error());
    if (!*context) return failure(LsKind::ToolchainUnavailable);
    // The context reads and hashes files: off this thread, abandoned when the caller cancels.
    auto built = std::make_shared<std::promise<contract::KAPRustDependencyRepairContext>>();
    auto ready = built->get_future();
    const auto work = token.child();
    auto task = support::spawn(
        "rust-repair-context", [built, work, root = language_->root(), project = **context,
                                filter](const support::CancellationToken&) {
            built->set_value(lsp::repair::build_context(root, project, work, filter));
        });
    while (ready.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (token.is_cancelled()) {
            work.cancel();
            task.join();
            return failure(LanguageServiceError::cancelled());
        }
    }
    task.join();
    auto repair = ready.get();
    const std::filesystem::path root(paths_.root());
    for (const auto& input : repair.inputs) {
        const std::filesystem::path absolute(input.path);
        auto file = absolute.begin();
        bool under = true;
        for (auto part = root.begin(); part != root.end(); ++part, ++file) {
            if (file == absolute.end() || *file != *part) {
                under = false;
                break;
            }
        }
        if (!under) continue;
        std::filesystem::path relative;
        for (; file != absolute.end(); ++file) relative /= *file;
        if (auto allowed =
                paths_.ensure_overlay_path_allowed(semantic::lossy_utf8(relative.native()));
            !allowed) {
            return support::unexpected(std::move(allowed).error());
        }
    }
    return repair;
}

}  // namespace kesto::workspace
