#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

namespace kesto::bench {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
fs::path agent_binary() {
    char self[4096];
    const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return fs::path(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0))
               .parent_path()
               .parent_path() /
           "bin/kesto-agent";
}
}  // namespace

AgentProcess::AgentProcess(const fs::path& workspace_root, std::string credential)
    : credential_(std::move(credential)) {
    std::string pattern = (fs::temp_directory_path() / "kesto-bench-agent-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    home_ = pattern;
    support::SubprocessOptions options;
    options.program = agent_binary().string();
    options.stderr_mode = support::StdioMode::Null;
    options.environment = std::vector<std::pair<std::string, std::string>>{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home_.string()},
        {"XDG_CACHE_HOME", (home_ / "cache").string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"KESTO_SESSION_DIR", (home_ / "sessions").string()},
        {"KESTO_LOG_DIR", (home_ / "logs").string()}};
    auto started = support::Subprocess::start(options);
    if (!started) throw std::runtime_error("kesto-agent did not start: " + started.error().message);
    child_ = std::make_unique<support::Subprocess>(std::move(*started));
    in_ = child_->release_stdin();
    out_ = child_->release_stdout();
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) & ~O_NONBLOCK);
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) & ~O_NONBLOCK);
    request("initialize", {{"protocolVersions", {"0.40"}},
                           {"client", {{"name", "Kesto"}, {"version", "bench"}}},
                           {"maxMessageBytes", 16 * 1024 * 1024}});
    write({{"jsonrpc", "2.0"}, {"method", "initialized"}});
    const json opened =
        request("workspace/open",
                {{"workspaceId", "w1"},
                 {"displayName", "Bench"},
                 {"rootUri", "file://" + workspace_root.string()},
                 {"agentAccessMode", "readOnlyByDefault"},
                 {"agentMutationCapabilities", {"replaceText", "createFile", "deleteFile"}},
                 {"grant", {{"kind", "nativePath"}}},
                 {"policy", {{"respectGitIgnore", true}, {"excludeGlobs", json::array()}}},
                 {"caseSensitivity", "sensitive"},
                 {"pathSeparator", "/"}});
    if (!opened.contains("result"))
        throw std::runtime_error("workspace/open failed: " + opened.dump());
}

AgentProcess::~AgentProcess() {
    ::close(in_);
    ::close(out_);
    (void)child_->kill_group(SIGKILL);
    (void)child_->wait(support::Deadline::never(), support::CancellationToken::none());
    std::error_code ignored;
    fs::remove_all(home_, ignored);
}

pid_t AgentProcess::pid() const {
    return child_->pid();
}

json AgentProcess::request(const std::string& method, json params) {
    const auto id = "b" + std::to_string(++id_);
    write({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    for (;;) {
        json message = read();
        if (message.contains("method")) {
            notifications_.push_back(std::move(message));
            continue;
        }
        if (message.value("id", json()) == id) return message;
    }
}

json AgentProcess::next_notification() {
    if (!notifications_.empty()) {
        json message = std::move(notifications_.front());
        notifications_.erase(notifications_.begin());
        return message;
    }
    for (;;) {
        json message = read();
        if (message.contains("method")) return message;
    }
}

void AgentProcess::write(const json& message) {
    const auto line = message.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const auto n = ::write(in_, line.data() + done, line.size() - done);
        if (n <= 0) throw std::runtime_error("the agent closed its input");
        done += static_cast<std::size_t>(n);
    }
}

json AgentProcess::read() {
    for (;;) {
        std::size_t end;
        while ((end = buffer_.find('\n')) == std::string::npos) {
            char chunk[65536];
            const auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("the agent closed its output");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        json message = json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        if (message.value("method", "") == "host/credential.get") {
            write({{"jsonrpc", "2.0"},
                   {"id", message["id"]},
                   {"result", {{"credential", credential_}}}});
            continue;
        }
        return message;
    }
}

}  // namespace kesto::bench
