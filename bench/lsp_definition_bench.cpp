// A definition round trip on a warm clangd: through the real kesto-agent (one JSON line in, the
// answer out: request server, workspace checks, session reuse, scheduled request, revalidated
// answer) and through the language service alone, beside the same request written straight to
// clangd's pipes. After the usual table the program prints each arm's time as a ratio to the
// baseline.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-language-service/language_service.h"
#include "kesto-support/subprocess.h"
#include "support/agent_process.h"
#include "support/ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using kesto::lsp::Definition;
using nlohmann::json;

constexpr const char* kClangd = "/usr/bin/clangd";
const std::string kMain = "#include \"lib.h\"\n\nint main() {\n    return twice(21);\n}\n";

struct Project {
    fs::path root;
    Project() {
        std::string pattern = (fs::temp_directory_path() / "kesto-lsp-bench-XXXXXX").string();
        root = fs::canonical(::mkdtemp(pattern.data()));
        std::ofstream(root / "lib.h") << "#pragma once\nint twice(int value);\n";
        std::ofstream(root / "main.cpp") << kMain;
        const json database = {{{"directory", root.string()},
                                {"file", (root / "main.cpp").string()},
                                {"arguments", {"/usr/bin/c++", "-std=c++17", "-c", "main.cpp"}}}};
        std::ofstream(root / "compile_commands.json") << database.dump();
    }
    ~Project() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Project& project() {
    static Project p;
    return p;
}

// clangd on plain pipes: framed writes, and reads up to the answer with the expected id.
class RawClangd {
  public:
    RawClangd() {
        kesto::support::SubprocessOptions options;
        options.program = kClangd;
        options.arguments = {"--background-index=false", "--log=error", "--offset-encoding=utf-16"};
        options.stderr_mode = kesto::support::StdioMode::Null;
        options.working_directory = project().root.string();
        options.new_process_group = true;
        child_ = std::make_unique<kesto::support::Subprocess>(
            std::move(*kesto::support::Subprocess::start(options)));
        in_ = child_->release_stdin();
        out_ = child_->release_stdout();
        ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) & ~O_NONBLOCK);
        ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) & ~O_NONBLOCK);
        const auto root_uri = "file://" + project().root.string();
        request("initialize",
                {{"processId", nullptr}, {"rootUri", root_uri}, {"capabilities", json::object()}});
        notify("initialized", json::object());
        notify("textDocument/didOpen", {{"textDocument",
                                         {{"uri", root_uri + "/main.cpp"},
                                          {"languageId", "cpp"},
                                          {"version", 1},
                                          {"text", kMain}}}});
    }
    ~RawClangd() {
        ::close(in_);
        ::close(out_);
        (void)child_->kill_group(SIGKILL);
    }

    json request(const std::string& method, json params) {
        const auto id = ++id_;
        write({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
        for (;;) {
            auto message = read();
            if (message.contains("id") && message["id"] == id && !message.contains("method"))
                return message;
        }
    }
    void notify(const std::string& method, json params) {
        write({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
    }

  private:
    void write(const json& message) {
        const auto body = message.dump();
        const auto frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        std::size_t done = 0;
        while (done < frame.size()) {
            const auto n = ::write(in_, frame.data() + done, frame.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    json read() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
        const auto at = buffer_.find("Content-Length: ");
        const auto length = std::stoul(buffer_.substr(at + 16, end - at - 16));
        while (buffer_.size() < end + 4 + length) fill();
        auto message = json::parse(buffer_.substr(end + 4, length));
        buffer_.erase(0, end + 4 + length);
        return message;
    }
    void fill() {
        char chunk[65536];
        const auto n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("clangd closed its output");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    std::unique_ptr<kesto::support::Subprocess> child_;
    int in_ = -1;
    int out_ = -1;
    std::int64_t id_ = 0;
    std::string buffer_;
};

// The real agent over its pipes, with an open workspace on the project.
struct Agent : kesto::bench::AgentProcess {
    Agent() : AgentProcess(project().root) {}
};

bool prepare() {
    if (!fs::exists(kClangd)) return false;
    benchmark::RegisterBenchmark("definition/baseline_clangd_pipes", [](benchmark::State& state) {
        RawClangd clangd;
        const json params = {
            {"textDocument", {{"uri", "file://" + project().root.string() + "/main.cpp"}}},
            {"position", {{"line", 3}, {"character", 12}}}};
        clangd.request("textDocument/definition", params);  // warm
        for ([[maybe_unused]] auto _ : state) {
            auto answer = clangd.request("textDocument/definition", params);
            benchmark::DoNotOptimize(answer);
        }
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("definition/language_service", [](benchmark::State& state) {
        kesto::lsp::LanguageService::Options options;
        options.environment.variables = {{"PATH", "/usr/bin"},
                                         {"XDG_CACHE_HOME", (project().root / ".cache").string()}};
        auto service = *kesto::lsp::LanguageService::create(project().root, options);
        const auto none = kesto::support::CancellationToken::none();
        auto session = *service->acquire_session("main.cpp", none);
        (void)session->sync_documents(none, {{"main.cpp", "cpp", kMain, {}}});
        const auto uri = *session->uri_for_logical_path("main.cpp");
        for ([[maybe_unused]] auto _ : state) {
            auto current = service->acquire_session("main.cpp", none);
            auto reply = (*current)->request<Definition>({uri, {3, 12}}, none,
                                                         kesto::support::Deadline::Clock::now());
            auto locations = (*current)->normalize_definition_response(*reply);
            benchmark::DoNotOptimize(locations);
        }
        service->shutdown();
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("definition/agent", [](benchmark::State& state) {
        Agent agent;
        const json params = {{"workspaceId", "w1"},
                             {"path", "main.cpp"},
                             {"position", {{"line", 3}, {"character", 12}}}};
        const auto warm = agent.request("workspace/semantic.definition", params);
        if (!warm.contains("result") || warm["result"]["fallbackUsed"] != false) {
            state.SkipWithError(("no clangd answer: " + warm.dump()).c_str());
            return;
        }
        for ([[maybe_unused]] auto _ : state) {
            auto answer = agent.request("workspace/semantic.definition", params);
            benchmark::DoNotOptimize(answer);
        }
    })->Unit(benchmark::kMicrosecond);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, prepare);
}
