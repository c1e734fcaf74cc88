#include "git_repository.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kesto-support/subprocess.h"

namespace kesto::workspace::testing {

GitResult run_git_in(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
                     bool may_fail) {
    support::SubprocessOptions options;
    options.program = "/usr/bin/git";
    options.arguments = arguments;
    options.working_directory = folder.string();
    options.environment = std::vector<std::pair<std::string, std::string>>{
        {"PATH", "/usr/bin:/bin"},      {"HOME", folder.string()},
        {"GIT_CONFIG_NOSYSTEM", "1"},   {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_AUTHOR_NAME", "Test"},    {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
        {"GIT_COMMITTER_NAME", "Test"}, {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
    };
    options.stdin_mode = support::StdioMode::Null;
    GitResult result;
    auto child = support::Subprocess::start(options);
    if (!child) {
        ADD_FAILURE() << child.error().message;
        return result;
    }
    const auto deadline = support::Deadline::after(std::chrono::seconds(30));
    auto output = child->read_all(deadline, support::CancellationToken::none());
    auto status = child->wait(deadline, support::CancellationToken::none());
    if (output) result.output = output->standard_output + output->standard_error;
    if (status && status->kind == support::ExitStatus::Kind::Exited)
        result.exit_code = status->code;
    if (!may_fail && result.exit_code != 0) {
        std::string line;
        for (const auto& a : arguments) line += a + " ";
        ADD_FAILURE() << "git " << line << "failed: " << result.output;
    }
    return result;
}

void init_repository(const std::filesystem::path& folder,
                     const std::vector<std::pair<std::string, std::string>>& files) {
    std::filesystem::create_directories(folder);
    run_git_in(folder, {"init", "-q", "-b", "main"});
    for (const auto& [path, content] : files) {
        const auto file = folder / path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    run_git_in(folder, {"add", "-A"});
    run_git_in(folder, {"commit", "-q", "--allow-empty", "-m", "first"});
}

}  // namespace kesto::workspace::testing
