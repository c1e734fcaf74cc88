#include "kesto-language-service/swift_preparation.h"

#include <signal.h>

#include <unicode/unistr.h>

#include "kesto-support/subprocess.h"

namespace kesto::lsp::swift {

using support::Expected;
using support::unexpected;
using Kind = LanguageServiceError::Kind;

LanguageServiceError preparation_failure(bool exited_normally, std::int32_t exit_code,
                                         std::string_view output) {
    std::string lower;
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(output.data(), static_cast<int32_t>(output.size())))
        .toLower()
        .toUTF8String(lower);
    const auto has = [&](std::initializer_list<const char*> needles) {
        for (const char* needle : needles) {
            if (lower.find(needle) != std::string::npos) return true;
        }
        return false;
    };
    const char* advice =
        has({"package.resolved", "automatic resolution", "dependencies could not be resolved"})
            ? "Locked dependencies are unavailable or outdated. Resolve them in Terminal, then "
              "retry."
        : has({"invalid manifest", "manifest parse"})
            ? "The package manifest could not be loaded. Check Package.swift in Terminal, then "
              "retry."
        : has({"sdk", "toolchain"})
            ? "Check the installed Swift toolchain and SDK in Terminal, then retry."
            : "The package did not build. Check its build errors in Terminal, then retry.";
    const std::int32_t code = exited_normally ? exit_code : -1;
    return {Kind::ProcessFailed,
            "Swift preparation failed (exit " + std::to_string(code) + "). " + advice};
}

PreparationCommand preparation_command(const ProjectContext& project,
                                       const std::filesystem::path& scratch,
                                       const std::optional<std::filesystem::path>& developer_dir) {
    PreparationCommand command;
    command.program = (project.toolchain_dir / "swift").string();
    command.arguments = {"build",          "--disable-automatic-resolution",
                         "--skip-update",  "--enable-index-store",
                         "--jobs",         "2",
                         "--scratch-path", (scratch / "build").string()};
    command.environment = {
        {"PATH", project.toolchain_dir.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
        {"HOME", (scratch / "home").string()},
        {"TMPDIR", (scratch / "tmp").string()},
        {"XDG_CACHE_HOME", (scratch / "cache").string()}};
    if (developer_dir) command.environment.emplace_back("DEVELOPER_DIR", developer_dir->string());
    return command;
}

namespace {

// Frees the preparation slot and the permit on every way out, cancelling the installed token.
class PreparationGuard {
  public:
    PreparationGuard(LanguageService& service, support::CancellationToken token)
        : service_(service), token_(std::move(token)) {}
    PreparationGuard(const PreparationGuard&) = delete;
    PreparationGuard& operator=(const PreparationGuard&) = delete;
    ~PreparationGuard() {
        token_.cancel();
        service_.clear_development_work();
    }

  private:
    LanguageService& service_;
    support::CancellationToken token_;
};

struct PermitReturn {
    LanguageService& service;
    ~PermitReturn() { service.release_swift_preparation(); }
};

}  // namespace

Expected<void, LanguageServiceError> prepare(LanguageService& service, const std::string& path,
                                             const support::CancellationToken& token) {
    if (service.shutting_down()) return unexpected(LanguageServiceError::cancelled());
    if (!service.try_take_swift_preparation()) {
        return unexpected(LanguageServiceError{Kind::ProjectLoading, {}});
    }
    PermitReturn permit_return{service};
    const auto language = types::semantic_language_id_for_path(path);
    const auto server = language ? types::semantic_server_for_language(*language) : std::nullopt;
    if (server != SemanticServerId::SourcekitLsp) {
        return unexpected(LanguageServiceError{Kind::UnsupportedLanguage, path});
    }
    std::optional<OperationPermit> gate;
    {
        auto taken = service.operation_permit(SemanticServerId::SourcekitLsp, token);
        if (!taken) return unexpected(std::move(taken).error());
        gate.emplace(std::move(*taken));
    }
    if (!service.configuration(SemanticServerId::SourcekitLsp).enabled) {
        return unexpected(LanguageServiceError::disabled(SemanticServerId::SourcekitLsp));
    }
    const ServerProfile profile{false, false, SemanticServerId::SourcekitLsp};
    auto context = service.project_context(path, profile, token, true);
    if (!context) return unexpected(std::move(context).error());
    if (!*context) return unexpected(LanguageServiceError{Kind::ProjectLoading, {}});
    const ProjectContext project = **context;
    if (!project.manifest) {
        return unexpected(LanguageServiceError{Kind::InvalidWorkspacePath,
                                               "Swift preparation requires Package.swift"});
    }
    if (!service.project_is_trusted(project.root)) {
        return unexpected(LanguageServiceError{Kind::NotTrusted, {}});
    }
    if (auto valid = validate_swift_configuration(service.root(), project.root); !valid) {
        return unexpected(std::move(valid).error());
    }
    const auto generation = service.trust_generation();
    const auto preparation = token.child();
    if (!service.install_development_work(preparation)) {
        return unexpected(LanguageServiceError{Kind::ProjectLoading, {}});
    }
    PreparationGuard guard(service, preparation);
    const auto scratch = service.project_scratch(SemanticServerId::SourcekitLsp, project.root);
    if (auto made = create_scratch_folders(scratch); !made) return unexpected(made.error());
    const auto trust_holds = [&] {
        return service.project_is_trusted(project.root) && service.trust_generation() == generation;
    };
    if (preparation.is_cancelled() || service.shutting_down()) {
        return unexpected(LanguageServiceError::cancelled());
    }
    if (!trust_holds()) return unexpected(LanguageServiceError{Kind::NotTrusted, {}});

    const auto command = preparation_command(project, scratch, service.developer_dir());
    support::SubprocessOptions options;
    options.program = command.program;
    options.arguments = command.arguments;
    options.working_directory = project.root.string();
    options.environment = command.environment;
    options.stdin_mode = support::StdioMode::Null;
    auto child = support::Subprocess::start(options);
    if (!child) return unexpected(LanguageServiceError{Kind::Io, child.error().message});
    if (child->pid() <= 0) {
        return unexpected(
            LanguageServiceError::process_failed("Swift preparation process unavailable"));
    }
    gate.reset();
    const auto deadline = support::Deadline::after(kPreparationLimit);
    auto output = child->read_all(deadline, preparation, kCapturedStreamBytes);
    std::optional<Expected<support::ExitStatus, support::ProcessError>> status;
    if (output) status.emplace(child->wait(deadline, preparation));
    (void)child->kill_group(SIGKILL);
    (void)child->wait(support::Deadline::after(std::chrono::seconds(3)),
                      support::CancellationToken::none());
    const auto failed = [&](const support::ProcessError& error) -> LanguageServiceError {
        switch (error.kind) {
            case support::ProcessError::Kind::Cancelled:
                return LanguageServiceError::cancelled();
            case support::ProcessError::Kind::TimedOut:
                return LanguageServiceError::timed_out();
            default:
                return {Kind::Io, error.message};
        }
    };
    if (!output) return unexpected(failed(output.error()));
    if (!*status) return unexpected(failed(status->error()));
    if (!(*status)->success()) {
        const bool normal = (*status)->kind == support::ExitStatus::Kind::Exited;
        return unexpected(preparation_failure(normal, (*status)->code,
                                              output->standard_output + output->standard_error));
    }
    if (!trust_holds()) return unexpected(LanguageServiceError{Kind::NotTrusted, {}});
    auto again = service.operation_permit(SemanticServerId::SourcekitLsp, token);
    if (!again) return unexpected(std::move(again).error());
    if (preparation.is_cancelled()) return unexpected(LanguageServiceError::cancelled());
    if (!trust_holds()) return unexpected(LanguageServiceError{Kind::NotTrusted, {}});
    service.remove_session(SemanticServerId::SourcekitLsp);
    service.forget_project_records(SemanticServerId::SourcekitLsp);
    service.forget_start_record(SemanticServerId::SourcekitLsp);
    return {};
}

}  // namespace kesto::lsp::swift
