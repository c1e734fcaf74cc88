#pragma once

// Real Git repositories in temp folders for the workspace's tests: commands run through
// /usr/bin/git with a fixed identity and no user or system configuration.

#include <filesystem>
#include <string>
#include <vector>

namespace kesto::workspace::testing {

struct GitResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// Runs git in `folder`; the test fails (ADD_FAILURE) when it exits non-zero, unless `may_fail`.
GitResult run_git_in(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
                     bool may_fail = false);

// `git init` with one commit of the given files (path, content), on branch "main".
void init_repository(const std::filesystem::path& folder,
                     const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace kesto::workspace::testing
