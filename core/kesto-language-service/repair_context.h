// The files a Rust dependency repair depends on: the project's manifests and lock files and the
// standard library's, each with its digest, read within fixed folders and limits.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-contract/kap_contract.h"
#include "kesto-language-service/profile.h"
#include "kesto-support/cancellation.h"

namespace kesto::lsp::repair {

inline constexpr std::size_t kMaxFiles = 512;
inline constexpr std::uint64_t kMaxFileBytes = 1'048'576;
inline constexpr std::uint64_t kMaxTotalBytes = 8'388'608;
inline constexpr std::size_t kMaxPathBytes = 4'096;
inline constexpr std::size_t kMaxFolderEntries = 4'096;
inline constexpr std::size_t kMaxPatternSegments = 16;
inline constexpr std::size_t kMaxPendingManifests = 512;
inline constexpr std::string_view kDefaultRegistrySource =
    "registry+https://github.com/rust-lang/crates.io-index";

// Whether a file may be read, by absolute path; callable from any thread.
using ReadFilter = std::shared_ptr<const std::function<bool(const std::filesystem::path&)>>;

// Never fails: what stopped the reading is the context's issue.
contract::KAPRustDependencyRepairContext build_context(const std::filesystem::path& root,
                                                       const ProjectContext& project,
                                                       const support::CancellationToken& token,
                                                       const ReadFilter& filter);

// "https" with a host and no user name or password.
bool acceptable_git_url(std::string_view url);

}  // namespace kesto::lsp::repair
