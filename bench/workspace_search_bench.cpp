// The workspace's content search and ignore-aware walk over a large real source tree, beside
// ripgrep on the same tree in the same run.
//
//   <pattern>/baseline_rg_sorted   rg --no-config --sort path (sorted, so single-threaded like
//   ours) <pattern>/rg_default           rg --no-config (its own threads) <pattern>/kesto
//   LocalWorkspace::search_content, no limit reached walk/baseline_rg_files         rg --no-config
//   --files --sort path walk/kesto                     the workspace's walk with the same ignore
//   rules
//
// The tree: part of the kernel source of Debian's linux-source-6.1 (unpacked from
// /usr/src/linux-source-6.1.tar.xz into a temp folder and `git init`ed), or the folder named by
// KESTO_BENCH_TREE, else /usr/include. Counters: matching lines and files per arm, to compare.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kesto-support/subprocess.h"
#include "kesto-workspace/local_workspace.h"
#include "support/ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
namespace ws = kesto::workspace;
namespace support = kesto::support;

constexpr const char* kKernelTarball = "/usr/src/linux-source-6.1.tar.xz";

struct Tree {
    fs::path root;
    fs::path owned;  // removed at exit when the benchmark unpacked it
    ~Tree() {
        if (!owned.empty()) {
            std::error_code ignored;
            fs::remove_all(owned, ignored);
        }
    }
};

Tree tree;

// A preparation step through the shell; its output goes to standard error.
bool run_step(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

bool prepare_tree() {
    if (const char* named = std::getenv("KESTO_BENCH_TREE"); named != nullptr && *named != '\0') {
        tree.root = named;
        return fs::is_directory(tree.root);
    }
    if (!fs::exists(kKernelTarball)) {
        std::cerr << "no " << kKernelTarball << ": measuring /usr/include\n";
        tree.root = "/usr/include";
        return true;
    }
    std::string pattern = (fs::temp_directory_path() / "kesto-kernel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    tree.owned = pattern;
    // A few hundred MB of C: the core, file systems, networking, headers and the network drivers.
    const std::string prefix = " linux-source-6.1/";
    if (!run_step(std::string("tar -xJf ") + kKernelTarball + " -C " + pattern + prefix + "kernel" +
                  prefix + "fs" + prefix + "net" + prefix + "include" + prefix + "mm" + prefix +
                  "drivers/net")) {
        return false;
    }
    // The packaged top-level .gitignore ignores everything ("/*"), so it is left in the archive;
    // the folders' own ignore files apply.
    tree.root = tree.owned / "linux-source-6.1";
    return run_step("cd " + tree.root.string() +
                    " && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git init -q");
}

std::uint64_t count_output_lines(const std::vector<std::string>& argv) {
    support::SubprocessOptions options;
    options.program = argv.front();
    options.arguments.assign(argv.begin() + 1, argv.end());
    options.working_directory = tree.root.string();
    options.environment = std::vector<std::pair<std::string, std::string>>{
        {"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}, {"HOME", "/nonexistent"}};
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

std::shared_ptr<ws::LocalWorkspace> open_tree() {
    ws::LocalWorkspaceOptions options;
    options.excludes_file = "/dev/null";
    auto opened = ws::LocalWorkspace::open("bench", tree.root, {}, options);
    return opened ? *opened : nullptr;
}

void run_program(benchmark::State& state, std::vector<std::string> argv, const char* counter) {
    std::uint64_t lines = 0;
    for (auto _ : state) lines = count_output_lines(argv);
    state.counters[counter] = static_cast<double>(lines);
}

void search_with_kesto(benchmark::State& state, std::string query, bool regex) {
    auto workspace = open_tree();
    if (!workspace) {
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
    std::uint64_t lines = 0;
    bool truncated = false;
    for (auto _ : state) {
        auto report = workspace->search_content(request, support::CancellationToken::none());
        if (!report) {
            state.SkipWithError(report.error().text().c_str());
            return;
        }
        lines = 0;
        std::string last_path;
        std::uint32_t last_line = UINT32_MAX;
        for (const auto& match : report->matches) {
            if (match.path != last_path || match.range.start.line != last_line) ++lines;
            last_path = match.path;
            last_line = match.range.start.line;
        }
        truncated = report->truncated;
    }
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["truncated"] = truncated ? 1 : 0;
}

void walk_with_kesto(benchmark::State& state) {
    ws::WalkOptions options;
    options.include_hidden = false;
    options.git_ignore = true;
    options.sources = std::make_shared<const ws::IgnoreSources>(
        ws::IgnoreSources::discover(fs::canonical(tree.root).string(), "/dev/null"));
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

void register_pattern(const std::string& group, const std::string& query, bool regex) {
    const std::string flag = regex ? "-e" : "-F";
    benchmark::RegisterBenchmark(
        (group + "/baseline_rg_sorted").c_str(), run_program,
        std::vector<std::string>{"/usr/bin/rg", "--no-config", "--sort", "path", "-n", flag, query},
        "lines")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        (group + "/rg_default").c_str(), run_program,
        std::vector<std::string>{"/usr/bin/rg", "--no-config", "-n", flag, query}, "lines")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((group + "/kesto").c_str(), search_with_kesto, query, regex)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        if (!prepare_tree()) {
            std::cerr << "the source tree could not be prepared\n";
            return false;
        }
        if (!fs::exists("/usr/bin/rg")) {
            std::cerr << "ripgrep is missing: scripts/setup installs it\n";
            return false;
        }
        register_pattern("literal", "spin_lock_irqsave", false);
        register_pattern("regex", "k[mz]alloc_array\\(", true);
        benchmark::RegisterBenchmark(
            "walk/baseline_rg_files", run_program,
            std::vector<std::string>{"/usr/bin/rg", "--no-config", "--files", "--sort", "path"},
            "files")
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("walk/kesto", walk_with_kesto)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        return true;
    });
}
