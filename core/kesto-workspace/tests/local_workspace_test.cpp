#include "kesto-workspace/local_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kesto-support/sha256.h"
#include "kesto-workspace/tests/support/temp_folder.h"
#include "kesto-workspace/workspace_paths.h"

namespace kesto::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Kind = WorkspaceError::Kind;

std::shared_ptr<LocalWorkspace> open_workspace(const fs::path& root,
                                               protocol::WorkspacePolicy policy = {},
                                               LocalWorkspaceOptions options = {}) {
    if (options.excludes_file.empty()) options.excludes_file = "/dev/null";
    auto opened = LocalWorkspace::open("ws-1", root, std::move(policy), std::move(options));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
    return opened ? *opened : nullptr;
}

protocol::OverlayUpdateParams overlay_update(std::uint64_t generation,
                                             std::optional<std::uint64_t> base,
                                             protocol::OverlayMode mode,
                                             std::vector<protocol::OverlayDocument> upserts,
                                             std::vector<std::string> removes = {}) {
    protocol::OverlayUpdateParams params;
    params.workspace_id = "ws-1";
    params.generation = generation;
    params.base_generation = base;
    params.mode = mode;
    params.upserts = std::move(upserts);
    params.removes = std::move(removes);
    return params;
}

protocol::OverlayDocument document(std::string path, std::string content,
                                   std::uint64_t revision = 7) {
    protocol::OverlayDocument doc;
    doc.path = std::move(path);
    doc.content = std::move(content);
    doc.buffer_revision = revision;
    return doc;
}

ContentSearchRequest search_request(std::string query) {
    ContentSearchRequest request;
    request.query = std::move(query);
    request.mode = contract::KAPWorkspaceSearchMode::literal;
    request.limit = 100;
    request.output_bytes = 1'000'000;
    return request;
}

std::vector<std::string> paths_of(const ContentSearchReport& report) {
    std::vector<std::string> out;
    for (const auto& match : report.matches) out.push_back(match.path);
    return out;
}

TEST(LocalWorkspaceOpen, ResolvesTheRootAndRefusesWhatCannotBeOne) {
    TempFolder folder;
    folder.write("real/a.txt", "a\n");
    fs::create_directory_symlink(folder.path() / "real", folder.path() / "alias");
    folder.write("file.txt", "x");

    auto workspace = open_workspace(folder.path() / "alias");
    ASSERT_TRUE(workspace);
    EXPECT_EQ(workspace->root(), fs::canonical(folder.path() / "real").string());
    EXPECT_EQ(workspace->workspace_id(), "ws-1");
    EXPECT_EQ(workspace->overlay_generation(), 0u);
    EXPECT_TRUE(workspace->read("a.txt", std::nullopt, 1000).has_value());

    const std::string file = fs::canonical(folder.path() / "file.txt").string();
    auto not_folder = LocalWorkspace::open("ws-1", folder.path() / "file.txt", {});
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(not_folder.error().text(),
              "workspace root is unavailable: " + file + " is not a directory");

    protocol::WorkspacePolicy bad_glob;
    bad_glob.exclude_globs = {"a["};
    auto refused = LocalWorkspace::open("ws-1", folder.path(), bad_glob);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::InvalidPath);
    EXPECT_TRUE(refused.error().detail.starts_with("error parsing glob 'a['"))
        << refused.error().detail;

    auto missing = LocalWorkspace::open("ws-1", folder.path() / "missing", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::RootUnavailable);
}

// A workspace beside an outside folder, with the links and odd entries the path rules must hold
// against.
class HostilePaths : public ::testing::Test {
  protected:
    void SetUp() override {
        root = base.path() / "root";
        fs::create_directories(root);
        base.write("outside/secret.txt", "outside\n");
        base.write("root/src/a.txt", "alpha\nbeta\n");
        base.write("root/src/%20a.txt", "percent\n");
        base.write("root/.env", "TOKEN=1\n");
        base.write("root/.git/config", "[core]\n");
        base.write("root/x/id_ed25519", "key\n");
        base.write("root/nul.bin", std::string("a\0b", 3));
        base.write("root/exact.txt", std::string(kReadLimit, 'a'));
        base.write("root/big.txt", std::string(kReadLimit + 1, 'a'));
        fs::create_directory_symlink(base.path() / "outside", root / "docs");
        fs::create_symlink(root / ".env", root / "notes");
        fs::create_symlink(root / "nowhere", root / "dangling");
        fs::create_directory_symlink(root / "src", root / "srclink");
        ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
        workspace = open_workspace(root);
        ASSERT_TRUE(workspace);
    }

    TempFolder base;
    fs::path root;
    std::shared_ptr<LocalWorkspace> workspace;
};

TEST_F(HostilePaths, ReadAndStatRefuseWithTheRightError) {
    struct Case {
        std::string path;
        std::optional<Kind> read;  // none: the read succeeds
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"..", Kind::InvalidPath, ".."},
        {"a/../b", Kind::InvalidPath, "a/../b"},
        {"./a", Kind::InvalidPath, "./a"},
        {"/etc/passwd", Kind::InvalidPath, "/etc/passwd"},
        {"src/%20a.txt", Kind::InvalidPath, "src/%20a.txt"},
        {std::string("src/a\0.txt", 10), Kind::InvalidPath, std::string("src/a\0.txt", 10)},
        {"", Kind::InvalidPath, ""},
        {".env", Kind::InvalidPath, ".env is excluded"},
        {".git/config", Kind::InvalidPath, ".git/config is excluded"},
        {"x/id_ed25519", Kind::InvalidPath, "x/id_ed25519 is excluded"},
        {"x/ID_ED25519", Kind::InvalidPath, "x/ID_ED25519 is excluded"},
        {"docs/secret.txt", Kind::PathEscapesRoot, "docs/secret.txt"},
        {"notes", Kind::InvalidPath, "notes is excluded"},
        {"dangling", Kind::NotFound, "dangling"},
        {"pipe", Kind::UnsupportedContent, "pipe"},
        {"nul.bin", Kind::UnsupportedContent, "nul.bin"},
        {"src/a.txt", std::nullopt, ""},
        {"src/./a.txt", std::nullopt, ""},
        {"srclink/a.txt", std::nullopt, ""},
        {"exact.txt", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto started = std::chrono::steady_clock::now();
        auto read = workspace->read(c.path, std::nullopt, kReadLimit);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        if (!c.read) {
            EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().text());
            continue;
        }
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, *c.read);
        EXPECT_EQ(read.error().detail, c.detail);
    }

    auto big = workspace->read("big.txt", std::nullopt, kReadLimit);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "read limit exceeded for big.txt: 2097153 > 2097152");

    auto nul = workspace->stat("nul.bin");
    ASSERT_TRUE(nul) << nul.error().text();
    EXPECT_EQ(nul->revision.kind, "contentHash");
    EXPECT_EQ(nul->revision.value, "sha256:" + support::sha256_hex(std::string("a\0b", 3)));

    auto large = workspace->stat("big.txt");
    ASSERT_TRUE(large);
    EXPECT_EQ(large->revision.kind, "metadataHash");
    EXPECT_EQ(large->size, kReadLimit + 1);

    auto folder = workspace->stat("src");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->directory);
    EXPECT_EQ(folder->revision.kind, "metadataHash");

    auto fifo = workspace->stat("pipe");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().kind, Kind::UnsupportedContent);
    EXPECT_EQ(workspace->stat("missing.txt").error().kind, Kind::NotFound);
}

// A path is resolved once and then opened without following links, so a link swapped in after
// the check (for a folder or for the file) fails the open instead of leading outside.
TEST_F(HostilePaths, ALinkSwappedInAfterTheCheckIsNotFollowed) {
    const std::string canonical_root = fs::canonical(root).string();
    WorkspacePaths paths(
        canonical_root,
        support::UniqueFd(::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        GlobSet{});
    auto checked = paths.check_overlay_path("src/a.txt");
    ASSERT_TRUE(checked) << checked.error().text();
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ(**checked, canonical_root + "/src/a.txt");
    auto opened = paths.open_resolved_beneath_root("src/a.txt", **checked);
    ASSERT_TRUE(opened) << opened.error().text();

    fs::rename(root / "src", root / "src-before");
    fs::create_directory_symlink(base.path() / "outside", root / "src");
    base.write("outside/a.txt", "outside\n");
    auto through_folder = paths.open_resolved_beneath_root("src/a.txt", **checked);
    ASSERT_FALSE(through_folder);
    EXPECT_EQ(through_folder.error().kind, Kind::Io);

    fs::remove(root / "src");
    fs::rename(root / "src-before", root / "src");
    fs::remove(root / "src/a.txt");
    fs::create_symlink(base.path() / "outside/secret.txt", root / "src/a.txt");
    auto through_file = paths.open_resolved_beneath_root("src/a.txt", **checked);
    ASSERT_FALSE(through_file);
    EXPECT_EQ(through_file.error().kind, Kind::Io);

    auto missing = paths.check_overlay_path("src/new.txt");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    EXPECT_EQ(paths.check_overlay_path("docs/secret.txt").error().kind, Kind::PathEscapesRoot);
}

TEST_F(HostilePaths, MutationsNeverFollowLinksNorTouchSecrets) {
    const std::string revision = "sha256:" + support::sha256_hex("alpha\nbeta\n");
    struct Case {
        std::string path;
        Kind kind;
    };
    const std::vector<Case> replacements = {
        {".git/config", Kind::SensitivePathNotWritable},
        {".env", Kind::SensitivePathNotWritable},
        {"notes", Kind::TargetNotRegularFile},
        {"dangling", Kind::TargetNotRegularFile},
        {"srclink/a.txt", Kind::Io},
        {"docs/secret.txt", Kind::Io},
        {"pipe", Kind::TargetNotRegularFile},
        {"nul.bin", Kind::UnsupportedContent},
        {"..", Kind::InvalidPath},
    };
    for (const auto& c : replacements) {
        SCOPED_TRACE(c.path);
        auto replaced = workspace->replace_text(c.path, revision, "new\n");
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().kind, c.kind);
    }
    EXPECT_EQ(workspace->create_text("dangling", "x").error().kind, Kind::TargetExists);
    EXPECT_EQ(workspace->create_text("missing/new.txt", "x").error().kind, Kind::Io);
    EXPECT_FALSE(fs::exists(root / "missing"));
    EXPECT_EQ(workspace->create_text("srclink/new.txt", "x").error().kind, Kind::Io);
    EXPECT_EQ(TempFolder::read(base.path() / "outside/secret.txt"), "outside\n");
    EXPECT_EQ(TempFolder::read(root / ".env"), "TOKEN=1\n");
}

TEST_F(HostilePaths, SearchPassesOverLinksPipesAndSecrets) {
    base.write("root/src/b.txt", "TOKEN here\n");
    auto request = search_request("TOKEN");
    request.include_hidden = true;
    const auto started = std::chrono::steady_clock::now();
    auto report = workspace->search_content(request, support::CancellationToken());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(paths_of(*report), std::vector<std::string>{"src/b.txt"});
}

TEST(LocalWorkspaceRead, ADeviceNodeIsNeverReadNorWritten) {
    TempFolder folder;
    const fs::path node = folder.path() / "zero";
    if (::mknod(node.c_str(), S_IFCHR | 0644, ::makedev(1, 5)) != 0) {
        GTEST_SKIP() << "creating a device node needs root";
    }
    auto workspace = open_workspace(folder.path());
    EXPECT_EQ(workspace->read("zero", std::nullopt, 100).error().kind, Kind::UnsupportedContent);
    EXPECT_EQ(workspace->stat("zero").error().kind, Kind::UnsupportedContent);
    EXPECT_EQ(workspace->read_text_for_mutation("zero").error().kind, Kind::TargetNotRegularFile);
    auto report = workspace->search_content(search_request("x"), support::CancellationToken());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(report->matches.empty());
}

TEST(LocalWorkspaceRead, SelectsLinesWithinTheBudget) {
    struct Case {
        std::string text;
        std::optional<LineRange> range;
        std::uint64_t budget;
        std::string content;
        protocol::SourceRange span;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt, 100, "", {{0, 0}, {0, 0}}, false},
        {"a\nb\n", std::nullopt, 100, "a\nb\n", {{0, 0}, {2, 0}}, false},
        {"a\nbé😀", std::nullopt, 100, "a\nbé😀", {{0, 0}, {1, 4}}, false},
        {"a\nb\nc\n", LineRange{1, 2}, 100, "b\n", {{1, 0}, {2, 0}}, false},
        {"a\nb\n", LineRange{9, 12}, 100, "", {{2, 0}, {2, 0}}, false},
        {"long line\nb\n", std::nullopt, 4, "", {{0, 0}, {0, 0}}, true},
        {"a\nb\nc\n", std::nullopt, 5, "a\nb\n", {{0, 0}, {2, 0}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto selection = slice_lines(c.text, c.range, c.budget);
        EXPECT_EQ(selection.content, c.content);
        EXPECT_EQ(selection.range, c.span);
        EXPECT_EQ(selection.truncated, c.truncated);
    }
}

TEST(LocalWorkspaceOverlay, GenerationsOnlyGrowAndFailuresChangeNothing) {
    TempFolder folder;
    folder.write("a.txt", "disk\n");
    auto workspace = open_workspace(folder.path());
    using protocol::OverlayMode;

    auto first = workspace->update_overlay(
        overlay_update(1, std::nullopt, OverlayMode::Replace,
                       {document("a.txt", "mem\n"), document("b.txt", "b\n")}));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->accepted_generation, 1u);
    EXPECT_EQ(first->document_count, 2u);

    struct Case {
        protocol::OverlayUpdateParams params;
        std::string text;
    };
    auto wrong_id = overlay_update(5, std::nullopt, OverlayMode::Replace, {});
    wrong_id.workspace_id = "other";
    const std::vector<Case> refused = {
        {overlay_update(1, std::nullopt, OverlayMode::Replace, {}),
         "overlay generation mismatch: current=1, incoming=1, base=None"},
        {overlay_update(2, 0, OverlayMode::Delta, {}),
         "overlay generation mismatch: current=1, incoming=2, base=Some(0)"},
        {overlay_update(2, std::nullopt, OverlayMode::Delta, {}),
         "overlay generation mismatch: current=1, incoming=2, base=None"},
        {overlay_update(2, 1, OverlayMode::Replace, {}),
         "overlay generation mismatch: current=1, incoming=2, base=Some(1)"},
        {overlay_update(2, 1, OverlayMode::Delta, {document("../x", "")}),
         "invalid workspace path: ../x"},
        {overlay_update(2, 1, OverlayMode::Delta, {}, {"/abs"}), "invalid workspace path: /abs"},
        {wrong_id, "invalid overlay update: workspaceId mismatch"},
    };
    for (const auto& c : refused) {
        auto result = workspace->update_overlay(c.params);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.text);
    }
    EXPECT_EQ(workspace->overlay_generation(), 1u);
    EXPECT_EQ(workspace->read("a.txt", std::nullopt, 100)->content, "mem\n");

    auto delta = workspace->update_overlay(overlay_update(
        10, 1, OverlayMode::Delta, {document("b.txt", "kept\n", 9)}, {"b.txt", "a.txt", "none"}));
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->document_count, 1u);
    EXPECT_EQ(workspace->overlay_generation(), 10u);

    auto from_disk = workspace->read("a.txt", std::nullopt, 100);
    EXPECT_EQ(from_disk->source, ReadSource::Disk);
    EXPECT_EQ(from_disk->revision.kind, "contentHash");
    auto overlay_only = workspace->read("b.txt", std::nullopt, 100);
    ASSERT_TRUE(overlay_only);
    EXPECT_EQ(overlay_only->content, "kept\n");
    EXPECT_EQ(overlay_only->source, ReadSource::Overlay);
    EXPECT_EQ(overlay_only->revision.value, 9);
    auto stat = workspace->stat("b.txt");
    EXPECT_EQ(stat->size, 5u);
    EXPECT_EQ(stat->source, ReadSource::Overlay);
    EXPECT_EQ(workspace->list("", 100)->entries.size(), 1u);
    EXPECT_EQ(*workspace->index_files_in_scope("", 100),
              (std::vector<std::string>{"a.txt", "b.txt"}));

    // An overlay of a secret is held but never read.
    ASSERT_TRUE(workspace->update_overlay(
        overlay_update(11, 10, OverlayMode::Delta, {document(".env", "x")})));
    EXPECT_EQ(workspace->read(".env", std::nullopt, 100).error().detail, ".env is excluded");
    EXPECT_EQ(workspace->replace_text("b.txt", "sha256:" + std::string(64, '0'), "x").error().kind,
              Kind::DirtyOverlay);
}

TEST(LocalWorkspaceList, OrdersFoldersFirstThenByLowerCaseName) {
    TempFolder folder;
    folder.write("B", "bb");
    folder.write("a", "a");
    folder.write("c/inner.txt", "");
    folder.write(".env", "");
    fs::create_symlink("a", folder.path() / "link");
    auto workspace = open_workspace(folder.path());
    auto listing = workspace->list("", 10);
    ASSERT_TRUE(listing);
    std::vector<ListEntry> expected = {
        {"c", "c", ListEntryKind::Directory, listing->entries[0].size},
        {"a", "a", ListEntryKind::File, 1},
        {"B", "B", ListEntryKind::File, 2},
        {"link", "link", ListEntryKind::Symlink, 1}};
    EXPECT_EQ(listing->entries, expected);
    EXPECT_EQ(listing->entries_scanned, 5u);
    EXPECT_FALSE(listing->truncated);

    auto cut = workspace->list("", 2);
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->limit_reason, ListLimitReason::Matches);
    EXPECT_EQ(workspace->list("a", 2).error().text(),
              "invalid workspace path: a is not a directory");
    EXPECT_EQ(workspace->list("c", 2)->entries[0].path, "c/inner.txt");
}

TEST(LocalWorkspaceList, StopsScanningAtTheCap) {
    TempFolder folder;
    fs::create_directory(folder.path() / "many");
    for (int i = 0; i <= 100'000; ++i) {
        const std::string name = (folder.path() / "many" / std::to_string(i)).string();
        ::close(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    auto workspace = open_workspace(folder.path());
    auto listing = workspace->list("many", 10);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->entries_scanned, 100'000u);
    EXPECT_TRUE(listing->truncated);
    EXPECT_EQ(listing->limit_reason, ListLimitReason::Entries);
}

TEST(LocalWorkspaceIndex, KeepsTheScopeAndTheSmallestPaths) {
    TempFolder folder;
    folder.write("src", "");
    folder.write("srcx/a.rs", "");
    folder.write("z.txt", "");
    folder.write("build/out.o", "");
    auto workspace = open_workspace(folder.path());
    fs::remove(folder.path() / "src");
    folder.write("src/a.rs", "");
    folder.write("src/b.rs", "");
    EXPECT_EQ(*workspace->index_files_in_scope("src", 10),
              (std::vector<std::string>{"src/a.rs", "src/b.rs"}));
    EXPECT_EQ(workspace->index_files(2), (std::vector<std::string>{"build/out.o", "src/a.rs"}));
    EXPECT_TRUE(workspace->index_files_in_scope("src", 0)->empty());
    EXPECT_EQ(workspace->index_files_in_scope("../x", 1).error().kind, Kind::InvalidPath);
}

TEST(LocalWorkspaceFileSearch, RanksNamesAndKeepsGeneratedAndHiddenFilesOut) {
    TempFolder folder;
    folder.write("README.md", "");
    folder.write("docs/readme-notes.txt", "");
    folder.write(".github/workflows/ci.yml", "");
    folder.write("target/readme.rs", "");
    folder.write("App.xcodeproj/readme.txt", "");
    auto workspace = open_workspace(folder.path());
    const support::CancellationToken token;
    const auto names = [&](std::string_view query, bool hidden) {
        auto result = workspace->search_files(query, 10, hidden, false, token);
        EXPECT_TRUE(result) << result.error().text();
        std::vector<std::string> out;
        for (const auto& match : result->matches) out.push_back(match.path);
        return out;
    };
    EXPECT_EQ(names("readme", false),
              (std::vector<std::string>{"README.md", "docs/readme-notes.txt"}));
    EXPECT_EQ(names("README", false), (std::vector<std::string>{"README.md"}));
    EXPECT_TRUE(names("ci.yml", false).empty());
    EXPECT_EQ(names("ci.yml", true), (std::vector<std::string>{".github/workflows/ci.yml"}));

    ASSERT_TRUE(workspace->update_overlay(overlay_update(
        1, std::nullopt, protocol::OverlayMode::Replace, {document("unsaved/readme.new", "")})));
    EXPECT_EQ(names("readme.new", false), (std::vector<std::string>{"unsaved/readme.new"}));

    auto first = workspace->search_files("  ", 1, false, false, token);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->matches.size(), 1u);
    EXPECT_EQ(first->limit_reason, protocol::FileSearchLimitReason::Matches);

    struct Refusal {
        std::string query;
        std::uint64_t limit;
        std::string text;
    };
    const std::vector<Refusal> refusals = {
        {std::string(257, 'q'), 10,
         "invalid search expression: file search query must contain at most 256 characters"},
        {"a", 0, "invalid search expression: file search limit must be between 1 and 100"},
        {"a", 101, "invalid search expression: file search limit must be between 1 and 100"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(workspace->search_files(r.query, r.limit, false, false, token).error().text(),
                  r.text);
    }
    EXPECT_TRUE(
        workspace->search_files(" " + std::string(256, 'q') + " ", 100, false, false, token));
    support::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(workspace->search_files("readme", 10, false, false, cancelled).error().kind,
              Kind::Cancelled);
}

TEST(LocalWorkspaceContentSearch, PrefersOverlaysAndLabelsRevisions) {
    TempFolder folder;
    folder.write("a.txt", "needle on disk\n");
    folder.write("b.txt", "needle b\n");
    folder.write(".github/x.yml", "needle hidden\n");
    // A binary file whose bytes hold the query: passed over, not a failure.
    static constexpr char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR png \xff\xfe\n";
    folder.write("image.png", std::string(kPng, sizeof kPng - 1));
    auto workspace = open_workspace(folder.path());
    ASSERT_TRUE(workspace->update_overlay(overlay_update(
        1, std::nullopt, protocol::OverlayMode::Replace,
        {document("a.txt", "needle in memory\n", 4), document(".github/y.yml", "needle\n")})));
    auto report = workspace->search_content(search_request("needle"), support::CancellationToken());
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_EQ(paths_of(*report), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(report->matches[0].line_text, "needle in memory");
    EXPECT_EQ(report->matches[0].revision.kind, "bufferRevision");
    EXPECT_EQ(report->matches[0].revision.value, 4);
    EXPECT_EQ(report->matches[1].revision.kind, "metadataHash");
    EXPECT_FALSE(report->truncated);

    auto png = workspace->search_content(search_request("png"), support::CancellationToken());
    ASSERT_TRUE(png) << png.error().text();
    EXPECT_TRUE(png->matches.empty());

    auto empty = workspace->search_content(search_request(""), support::CancellationToken());
    EXPECT_FALSE(empty->truncated);
    auto no_output = search_request("needle");
    no_output.output_bytes = 0;
    auto cut = workspace->search_content(no_output, support::CancellationToken());
    EXPECT_EQ(cut->limit_reason, SearchLimitReason::OutputBytes);
    EXPECT_EQ(workspace->search_content(search_request(std::string(257, 'x')), {}).error().kind,
              Kind::InvalidSearch);
    support::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(workspace->search_content(search_request("needle"), cancelled).error().kind,
              Kind::Cancelled);
}

// Root reads through mode bits, so the unreadable entries are searched by an unprivileged child.
TEST(LocalWorkspaceContentSearch, PassesOverUnreadableEntriesButNotANamedScope) {
    TempFolder folder;
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    const fs::path root = folder.path() / "ws";
    folder.write("ws/a.txt", "needle a\n");
    folder.write("ws/closed.txt", "needle closed\n");
    folder.write("ws/locked/b.txt", "needle b\n");
    folder.write("ws/z.txt", "needle z\n");
    fs::permissions(root / "closed.txt", fs::perms::none);
    fs::permissions(root / "locked", fs::perms::none);
    if (::geteuid() == 0) {
        for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
            (void)::lchown(entry.path().c_str(), 65534, 65534);
        }
        (void)::chown(folder.path().c_str(), 65534, 65534);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        std::vector<std::string> warned;
        std::mutex lock;
        LocalWorkspaceOptions options;
        options.excludes_file = "/dev/null";
        options.log = [&](const lsp::LogEvent& event) {
            std::lock_guard guard(lock);
            // The workspace's own category, not the language service's.
            if (event.level == lsp::LogLevel::Warn &&
                std::get<std::string>(event.field("category")->value) == "workspace") {
                warned.push_back(std::get<std::string>(event.field("path")->value));
            }
        };
        auto opened = LocalWorkspace::open("ws-1", root, {}, options);
        if (!opened) ::_exit(11);
        auto report = (*opened)->search_content(search_request("needle"), {});
        if (!report) ::_exit(12);
        std::vector<std::string> found;
        for (const auto& match : report->matches) found.push_back(match.path);
        if (found != std::vector<std::string>{"a.txt", "z.txt"}) ::_exit(13);
        if (warned != std::vector<std::string>{"closed.txt", "locked"}) ::_exit(14);
        auto scoped = search_request("needle");
        scoped.path = "locked";
        auto named = (*opened)->search_content(scoped, {});
        if (named || named.error().kind != Kind::Io) ::_exit(15);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fs::permissions(root / "locked", fs::perms::owner_all);
}

TEST(LocalWorkspaceMutation, ReplacesCreatesAndDeletesWithRevisionChecks) {
    TempFolder folder;
    folder.write("tool.sh", "echo old\n");
    fs::permissions(folder.path() / "tool.sh", static_cast<fs::perms>(0755));
    auto workspace = open_workspace(folder.path());
    auto snapshot = workspace->read_text_for_mutation("tool.sh");
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    struct stat before {};
    ASSERT_EQ(::stat((folder.path() / "tool.sh").c_str(), &before), 0);

    std::string upper = snapshot->revision;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper.replace(0, 7, "sha256:");
    EXPECT_EQ(workspace->replace_text("tool.sh", upper, "x").error().kind, Kind::RevisionChanged);

    auto replaced = workspace->replace_text("tool.sh", snapshot->revision, "echo new\n");
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(replaced->operation, MutationOperation::Update);
    EXPECT_EQ(replaced->before_revision, snapshot->revision);
    EXPECT_EQ(replaced->after_revision, "sha256:" + support::sha256_hex("echo new\n"));
    EXPECT_EQ(replaced->after_byte_size, 9u);
    struct stat after {};
    ASSERT_EQ(::stat((folder.path() / "tool.sh").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(workspace->replace_text("tool.sh", snapshot->revision, "again").error().kind,
              Kind::RevisionChanged);

    EXPECT_TRUE(workspace->create_text("exact.txt", std::string(kCreateLimit, 'a')));
    auto too_big = workspace->create_text("big.txt", std::string(kCreateLimit + 1, 'a'));
    EXPECT_EQ(too_big.error().text(), "read limit exceeded for big.txt: 1048577 > 1048576");
    EXPECT_EQ(workspace->create_text("exact.txt", "x").error().kind, Kind::TargetExists);
    auto exact = workspace->read_text_for_mutation("exact.txt");
    ASSERT_TRUE(exact);
    EXPECT_TRUE(
        workspace->replace_text("exact.txt", exact->revision, std::string(kReadLimit, 'b')));

    auto current = workspace->read_text_for_mutation("tool.sh");
    auto deleted = workspace->delete_text("tool.sh", current->revision);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->operation, MutationOperation::Delete);
    EXPECT_EQ(deleted->before_byte_size, 9u);
    EXPECT_FALSE(fs::exists(folder.path() / "tool.sh"));

    for (const auto& entry : fs::directory_iterator(folder.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".kesto-mutation-"));
    }
}

TEST(LocalWorkspaceMutation, AnOverlayUpdateWaitsForARunningMutation) {
    TempFolder folder;
    folder.write("a.txt", "a\n");
    auto workspace = open_workspace(folder.path());
    // Many replacements race with overlay updates: a mutation either runs before the overlay
    // holds the path or fails with DirtyOverlay; it never writes under an overlay.
    std::atomic<bool> overlaid{false};
    std::thread updater([&] {
        ASSERT_TRUE(workspace->update_overlay(overlay_update(
            1, std::nullopt, protocol::OverlayMode::Replace, {document("a.txt", "buffer\n")})));
        overlaid = true;
    });
    std::string last_written;
    for (int i = 0; i < 200; ++i) {
        auto snapshot = workspace->read_text_for_mutation("a.txt");
        if (!snapshot) {
            EXPECT_EQ(snapshot.error().kind, Kind::DirtyOverlay);
            break;
        }
        const bool seen_before = overlaid.load();
        const std::string text = "v" + std::to_string(i) + "\n";
        auto replaced = workspace->replace_text("a.txt", snapshot->revision, text);
        if (!replaced) {
            EXPECT_EQ(replaced.error().kind, Kind::DirtyOverlay);
            break;
        }
        EXPECT_FALSE(seen_before);
        last_written = text;
    }
    updater.join();
    EXPECT_EQ(workspace->replace_text("a.txt", "sha256:" + std::string(64, '0'), "x").error().kind,
              Kind::DirtyOverlay);
    if (!last_written.empty()) {
        EXPECT_EQ(TempFolder::read(folder.path() / "a.txt"), last_written);
    }
}

TEST(LocalWorkspaceReference, AnswersTheBestKindOfMatchOnly) {
    TempFolder folder;
    folder.write("src/main.rs", "");
    folder.write("other/main.rs", "");
    folder.write("src/mian.rs", "");
    auto workspace = open_workspace(folder.path());
    auto exact = workspace->resolve_reference(".\\src\\main.rs", 10);
    ASSERT_TRUE(exact) << exact.error().text();
    ASSERT_EQ(exact->candidates.size(), 1u);
    EXPECT_EQ(exact->candidates[0].path, "src/main.rs");
    EXPECT_EQ(exact->candidates[0].match_kind, protocol::CodeReferenceMatchKind::Exact);

    auto by_name = workspace->resolve_reference("main.rs", 0);
    ASSERT_EQ(by_name->candidates.size(), 1u);
    EXPECT_TRUE(by_name->truncated);
    auto folder_candidate = workspace->resolve_reference("src", 10);
    EXPECT_EQ(folder_candidate->candidates[0].path, "src");
    EXPECT_EQ(workspace->resolve_reference(std::string(1025, 'a'), 1).error().text(),
              "invalid workspace path: code reference must contain 1 through 1024 characters");
    EXPECT_EQ(workspace->resolve_reference("   ", 1).error().kind, Kind::InvalidPath);
}

}  // namespace
}  // namespace kesto::workspace
