// Content search over a generated tree, beside grep and git grep of the same tree in the same run.
//
//   <pattern>/baseline_grep_r   grep -r -n (single-threaded, no ignore files) over the tree
//   <pattern>/git_grep          git grep -n over the same files, tracked in a fresh repository
//   <pattern>/kesto             a name-sorted depth-first walk applying the search's candidate
//                               and scope rules, each file searched with search_file
//
// Patterns: a literal and a regular expression. The tree (fixed seed) holds 3,000 files of
// generated source-like lines in nested folders. Counters: matching lines per arm, so the counts
// can be compared. After the table the program prints each arm's time over its group's baseline.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kesto-support/posix.h"
#include "kesto-support/subprocess.h"
#include "kesto-workspace/content_search.h"
#include "support/ratio_reporter.h"
#include "support/rng.h"

namespace {

namespace fs = std::filesystem;
using kesto::bench::Rng;
namespace ws = kesto::workspace;
namespace support = kesto::support;

constexpr int kFiles = 3000;
constexpr int kLinesPerFile = 220;

const char* const kWords[] = {"let",    "value", "return", "struct", "impl",   "self",
                              "buffer", "index", "while",  "match",  "Some",   "None",
                              "result", "error", "config", "parse",  "stream", "token",
                              "if",     "else",  "for",    "in",     "pub",    "const"};

struct Tree {
    fs::path root;
    ~Tree() {
        if (!root.empty()) {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    }
};

Tree* tree = nullptr;

std::string generated_line(Rng& rng) {
    std::string line(static_cast<std::size_t>(rng.below(8)) * 2, ' ');
    const int words = 3 + static_cast<int>(rng.below(9));
    for (int w = 0; w < words; ++w) {
        if (w > 0) line += ' ';
        line += kWords[rng.below(std::size(kWords))];
        if (rng.below(6) == 0) line += "_" + std::to_string(rng.below(1000));
    }
    switch (rng.below(200)) {
        case 0:
            line += " // needle_marker here";
            break;
        case 1:
            line += " fn_compute(x)";
            break;
        default:
            line += rng.below(3) == 0 ? ";" : " {";
    }
    return line;
}

bool run_quiet(const std::vector<std::string>& argv, const fs::path& cwd) {
    support::SubprocessOptions options;
    options.program = argv.front();
    options.arguments.assign(argv.begin() + 1, argv.end());
    options.working_directory = cwd.string();
    options.stdin_mode = support::StdioMode::Null;
    auto child = support::Subprocess::start(options);
    if (!child) return false;
    (void)child->read_all(support::Deadline::never(), support::CancellationToken::none(), 4096);
    auto status = child->wait(support::Deadline::never(), support::CancellationToken::none());
    return status && status->success();
}

bool make_tree() {
    static Tree made;
    std::string pattern = (fs::temp_directory_path() / "kesto-search-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    made.root = pattern;
    Rng rng(20261217);
    for (int f = 0; f < kFiles; ++f) {
        const fs::path folder =
            made.root / ("mod" + std::to_string(f % 40)) / ("part" + std::to_string((f / 40) % 8));
        fs::create_directories(folder);
        std::ofstream out(folder / ("file" + std::to_string(f) + ".rs"));
        for (int l = 0; l < kLinesPerFile; ++l) out << generated_line(rng) << '\n';
    }
    tree = &made;
    const std::vector<std::string> env = {"/usr/bin/env", "GIT_CONFIG_GLOBAL=/dev/null",
                                          "GIT_CONFIG_NOSYSTEM=1", "/usr/bin/git"};
    auto git = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = env;
        argv.insert(argv.end(), args.begin(), args.end());
        return run_quiet(argv, made.root);
    };
    return git({"init", "-q"}) && git({"add", "-A"});
}

// Matching lines printed by a program.
std::uint64_t count_output_lines(const std::vector<std::string>& argv) {
    support::SubprocessOptions options;
    options.program = argv.front();
    options.arguments.assign(argv.begin() + 1, argv.end());
    options.working_directory = tree->root.string();
    options.environment =
        std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"},
                                                         {"LC_ALL", "C"},
                                                         {"GIT_CONFIG_NOSYSTEM", "1"},
                                                         {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                         {"GIT_PAGER", "cat"}};
    options.stdin_mode = support::StdioMode::Null;
    options.stderr_mode = support::StdioMode::Null;
    auto child = support::Subprocess::start(options);
    if (!child) return 0;
    std::uint64_t lines = 0;
    std::vector<char> buffer(1 << 16);
    while (true) {
        auto got = child->read_stdout(buffer, support::Deadline::never(),
                                      support::CancellationToken::none());
        if (!got || *got == 0) break;
        lines +=
            static_cast<std::uint64_t>(std::count(buffer.begin(), buffer.begin() + *got, '\n'));
    }
    (void)child->wait(support::Deadline::never(), support::CancellationToken::none());
    return lines;
}

struct Walk {
    const ws::SearchMatcher& matcher;
    const ws::ContentSearchRequest& request;
    const ws::GlobSet& none;
    std::string root;
    ws::ContentSearchTotals totals;
    std::uint64_t lines = 0;

    // Name-sorted, depth first, no links followed: the order the workspace's walk visits.
    void folder(const std::string& path) {
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) return;
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string child = path + "/" + name;
            if (!ws::content_walk_scope_filter(child, root, "")) continue;
            struct stat status {};
            if (::lstat(child.c_str(), &status) != 0) continue;
            const std::string relative = ws::relative_path_text(child.substr(root.size() + 1));
            if (ws::is_hidden_path(relative)) continue;
            if (S_ISDIR(status.st_mode)) {
                folder(child);
            } else if (S_ISREG(status.st_mode) &&
                       ws::content_search_candidate(relative, "", none, none, none)) {
                support::UniqueFd fd(::open(child.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
                struct stat opened {};
                if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) continue;
                auto outcome = ws::search_file(
                    matcher, fd.get(), relative, ws::metadata_revision(opened), request, totals,
                    support::CancellationToken::none(), support::Deadline::never());
                std::uint32_t last_line = UINT32_MAX;
                for (const auto& m : outcome.matches) {
                    if (m.range.start.line != last_line) ++lines;
                    last_line = m.range.start.line;
                }
                outcome.matches.clear();  // only counted: no limit is reached
                (void)ws::merge_file_outcome(totals, std::move(outcome),
                                             support::CancellationToken::none());
            }
        }
    }
};

void search_with_grep(benchmark::State& state, std::vector<std::string> argv) {
    std::uint64_t lines = 0;
    for (auto _ : state) lines = count_output_lines(argv);
    state.counters["lines"] = static_cast<double>(lines);
}

void search_with_kesto(benchmark::State& state, std::string query, bool regex) {
    ws::ContentSearchRequest request;
    request.query = std::move(query);
    request.mode = regex ? kesto::contract::KAPWorkspaceSearchMode::regex
                         : kesto::contract::KAPWorkspaceSearchMode::literal;
    request.case_mode = kesto::contract::KAPWorkspaceSearchCaseMode::sensitive;
    request.limit = UINT64_MAX;
    request.output_bytes = UINT64_MAX;
    auto matcher = ws::build_search_matcher(request);
    auto none = ws::compile_search_globs({});
    if (!matcher || !none) {
        state.SkipWithError("matcher did not compile");
        return;
    }
    std::uint64_t lines = 0;
    for (auto _ : state) {
        Walk walk{**matcher, request, *none, tree->root.string(), {}, 0};
        walk.folder(walk.root);
        lines = walk.lines;
    }
    state.counters["lines"] = static_cast<double>(lines);
}

void register_pattern(const std::string& group, const std::string& query, bool regex) {
    const std::string flag = regex ? "-E" : "-F";
    benchmark::RegisterBenchmark((group + "/baseline_grep_r").c_str(), search_with_grep,
                                 std::vector<std::string>{"/usr/bin/grep", "-r", "-n", flag,
                                                          "--exclude-dir=.git", query, "."})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        (group + "/git_grep").c_str(), search_with_grep,
        std::vector<std::string>{"/usr/bin/git", "grep", "-n", flag, query})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((group + "/kesto").c_str(), search_with_kesto, query, regex)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        if (!make_tree()) return false;
        register_pattern("literal", "needle_marker", false);
        register_pattern("regex", "fn_[a-z]+\\(", true);
        return true;
    });
}
