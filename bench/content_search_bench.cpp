// Content search and the ignore-aware walk over one large generated tree, beside ripgrep, grep
// and git grep on the same tree and patterns in the same run.
//
//   <pattern>/baseline_rg_sorted   rg --no-config --sort path -n (sorted, so single-threaded)
//   <pattern>/rg_default           rg --no-config -n (its own threads)
//   <pattern>/grep_r               grep -r -n (single-threaded, no ignore files)
//   <pattern>/git_grep             git grep -n over the same files, tracked in the repository
//   <pattern>/workspace            LocalWorkspace::search_content in this process
//   <pattern>/agent                "workspace/content.search" through the real kesto-agent: one
//                                  JSON line in, the answer out
//   walk/baseline_rg_files         rg --no-config --files --sort path
//   walk/workspace                 the workspace's walk with the same ignore rules
//
// The tree (fixed seed): 3,000 files of generated source-like lines in nested folders, a git
// repository with everything added, and an ignored build folder that every arm but grep skips.
// Counters: matching lines (or files) per arm, so the counts can be compared. After the table the
// program prints each arm's time over its group's baseline.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kesto-support/subprocess.h"
#include "kesto-workspace/local_workspace.h"
#include "support/agent_process.h"
#include "support/ratio_reporter.h"
#include "support/rng.h"

namespace {

namespace fs = std::filesystem;
using kesto::bench::Rng;
using nlohmann::json;
namespace ws = kesto::workspace;
namespace support = kesto::support;

constexpr int kFiles = 3000;
constexpr int kLinesPerFile = 220;
constexpr int kIgnoredFiles = 300;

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

Tree tree;

std::string generated_line(Rng& rng) {
    std::string line(static_cast<std::size_t>(rng.below(8)) * 2, ' ');
    const int words = 3 + static_cast<int>(rng.below(9));
    for (int w = 0; w < words; ++w) {
        if (w > 0) line += ' ';
        line += kWords[rng.below(std::size(kWords))];
        if (rng.below(6) == 0) line += "_" + std::to_string(rng.below(1000));
    }
    switch (rng.below(3000)) {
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

bool run_quiet(const std::vector<std::string>& argv) {
    support::SubprocessOptions options;
    options.program = argv.front();
    options.arguments.assign(argv.begin() + 1, argv.end());
    options.working_directory = tree.root.string();
    options.environment =
        std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"},
                                                         {"GIT_CONFIG_NOSYSTEM", "1"},
                                                         {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    options.stdin_mode = support::StdioMode::Null;
    auto child = support::Subprocess::start(options);
    if (!child) return false;
    (void)child->read_all(support::Deadline::never(), support::CancellationToken::none(), 4096);
    auto status = child->wait(support::Deadline::never(), support::CancellationToken::none());
    return status && status->success();
}

bool make_tree() {
    std::string pattern = (fs::temp_directory_path() / "kesto-search-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    tree.root = fs::canonical(pattern);
    Rng rng(20261217);
    auto write_file = [&](const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream out(file);
        for (int l = 0; l < kLinesPerFile; ++l) out << generated_line(rng) << '\n';
    };
    for (int f = 0; f < kFiles; ++f) {
        write_file(tree.root / ("mod" + std::to_string(f % 40)) /
                   ("part" + std::to_string((f / 40) % 8)) / ("file" + std::to_string(f) + ".rs"));
    }
    for (int f = 0; f < kIgnoredFiles; ++f)
        write_file(tree.root / "target" / ("gen" + std::to_string(f) + ".rs"));
    std::ofstream(tree.root / ".gitignore") << "/target/\n";
    return run_quiet({"/usr/bin/git", "init", "-q"}) && run_quiet({"/usr/bin/git", "add", "-A"});
}

// Lines printed by a program run in the tree.
std::uint64_t count_output_lines(const std::vector<std::string>& argv) {
    support::SubprocessOptions options;
    options.program = argv.front();
    options.arguments.assign(argv.begin() + 1, argv.end());
    options.working_directory = tree.root.string();
    options.environment = std::vector<std::pair<std::string, std::string>>{
        {"PATH", "/usr/bin:/bin"},          {"LC_ALL", "C"},
        {"HOME", "/nonexistent"},           {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_PAGER", "cat"}};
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

void run_program(benchmark::State& state, std::vector<std::string> argv, const char* counter) {
    std::uint64_t lines = 0;
    for (auto _ : state) lines = count_output_lines(argv);
    state.counters[counter] = static_cast<double>(lines);
}

// Distinct (path, line) pairs among matches in path and line order.
template <class Matches>
std::uint64_t matching_lines(const Matches& matches) {
    std::uint64_t lines = 0;
    std::string last_path;
    std::int64_t last_line = -1;
    for (const auto& match : matches) {
        const std::string path = match.path;
        const std::int64_t line = match.line;
        if (path != last_path || line != last_line) ++lines;
        last_path = path;
        last_line = line;
    }
    return lines;
}

struct MatchPlace {
    std::string path;
    std::int64_t line;
};

void search_in_process(benchmark::State& state, std::string query, bool regex) {
    ws::LocalWorkspaceOptions options;
    options.excludes_file = "/dev/null";
    auto opened = ws::LocalWorkspace::open("bench", tree.root, {}, options);
    if (!opened) {
        state.SkipWithError("the tree does not open as a workspace");
        return;
    }
    ws::ContentSearchRequest request;
    request.query = std::move(query);
    request.mode = regex ? kesto::contract::KAPWorkspaceSearchMode::regex
                         : kesto::contract::KAPWorkspaceSearchMode::literal;
    request.case_mode = kesto::contract::KAPWorkspaceSearchCaseMode::sensitive;
    request.limit = UINT64_MAX;
    request.output_bytes = UINT64_MAX;
    std::vector<MatchPlace> places;
    bool truncated = false;
    for (auto _ : state) {
        auto report = (*opened)->search_content(request, support::CancellationToken::none());
        if (!report) {
            state.SkipWithError(report.error().text().c_str());
            return;
        }
        places.clear();
        for (const auto& match : report->matches)
            places.push_back({match.path, static_cast<std::int64_t>(match.range.start.line)});
        truncated = report->truncated;
    }
    state.counters["lines"] = static_cast<double>(matching_lines(places));
    state.counters["truncated"] = truncated ? 1 : 0;
}

void search_through_agent(benchmark::State& state, std::string query, bool regex) {
    std::unique_ptr<kesto::bench::AgentProcess> agent;
    try {
        agent = std::make_unique<kesto::bench::AgentProcess>(tree.root);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const json params = {{"workspaceId", "w1"},
                         {"query", std::move(query)},
                         {"mode", regex ? "regex" : "literal"},
                         {"caseMode", "sensitive"},
                         {"limit", 1000}};
    std::vector<MatchPlace> places;
    bool truncated = false;
    for (auto _ : state) {
        const json reply = agent->request("workspace/content.search", params);
        if (!reply.contains("result")) {
            state.SkipWithError(reply.dump().c_str());
            return;
        }
        places.clear();
        for (const json& match : reply["result"].value("matches", json::array())) {
            places.push_back(
                {match.value("path", ""), match["range"]["start"].value("line", std::int64_t{0})});
        }
        truncated = reply["result"].value("truncated", false);
    }
    state.counters["lines"] = static_cast<double>(matching_lines(places));
    state.counters["truncated"] = truncated ? 1 : 0;
}

void walk_in_process(benchmark::State& state) {
    ws::WalkOptions options;
    options.include_hidden = false;
    options.git_ignore = true;
    options.sources = std::make_shared<const ws::IgnoreSources>(
        ws::IgnoreSources::discover(tree.root.string(), "/dev/null"));
    std::uint64_t files = 0;
    for (auto _ : state) {
        support::UniqueFd root(::open(tree.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        files = 0;
        ws::walk_tree(
            root.get(), options,
            [&](const ws::WalkEntry& entry) {
                if (entry.type == ws::WalkEntryType::File) ++files;
                return ws::WalkStep::Continue;
            },
            [](const ws::WalkFailure&) { return ws::WalkStep::Continue; });
    }
    state.counters["files"] = static_cast<double>(files);
}

template <class... Args>
void arm(const std::string& name, Args&&... args) {
    benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

void register_pattern(const std::string& group, const std::string& query, bool regex) {
    const std::string rg_flag = regex ? "-e" : "-F";
    const std::string grep_flag = regex ? "-E" : "-F";
    arm(group + "/baseline_rg_sorted", run_program,
        std::vector<std::string>{"/usr/bin/rg", "--no-config", "--sort", "path", "-n", rg_flag,
                                 query},
        "lines");
    arm(group + "/rg_default", run_program,
        std::vector<std::string>{"/usr/bin/rg", "--no-config", "-n", rg_flag, query}, "lines");
    arm(group + "/grep_r", run_program,
        std::vector<std::string>{"/usr/bin/grep", "-r", "-n", grep_flag, "--exclude-dir=.git",
                                 "--exclude-dir=target", query, "."},
        "lines");
    arm(group + "/git_grep", run_program,
        std::vector<std::string>{"/usr/bin/git", "grep", "-n", grep_flag, query}, "lines");
    arm(group + "/workspace", search_in_process, query, regex);
    arm(group + "/agent", search_through_agent, query, regex);
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        if (!fs::exists("/usr/bin/rg")) {
            std::cerr << "ripgrep is missing: scripts/setup installs it\n";
            return false;
        }
        if (!make_tree()) {
            std::cerr << "the tree could not be made\n";
            return false;
        }
        register_pattern("literal", "needle_marker", false);
        register_pattern("regex", "fn_[a-z]+\\(", true);
        arm("walk/baseline_rg_files", run_program,
            std::vector<std::string>{"/usr/bin/rg", "--no-config", "--files", "--sort", "path"},
            "files");
        arm("walk/workspace", walk_in_process);
        return true;
    });
}
