#include "agent_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace kesto::agent::testing {

namespace {
// Sanitized agents start and answer several times slower, on a machine busy with other tests.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif

support::Deadline patient(std::chrono::milliseconds timeout) {
    return support::Deadline::after(timeout * kSlowdown);
}

std::filesystem::path make_folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kesto-agent-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    return made;
}

// Everything the agent keeps goes below `folder`.
std::map<std::string, std::string> agent_environment(const std::filesystem::path& folder) {
    return {
        {"KESTO_SESSION_DIR", (folder / "sessions").string()},
        {"KESTO_LOG_DIR", (folder / "logs").string()},
        {"HOME", (folder / "home").string()},
        {"XDG_DATA_HOME", (folder / "data").string()},
        {"XDG_CACHE_HOME", (folder / "cache").string()},
        {"PATH", "/usr/bin:/bin"},
    };
}

support::ExitStatus exit_status_of(int status) {
    return WIFSIGNALED(status) ? support::ExitStatus::signaled(WTERMSIG(status))
                               : support::ExitStatus::exited(WEXITSTATUS(status));
}
}  // namespace

AgentDriver::AgentDriver(Options options)
    : folder_(options.folder ? *options.folder : make_folder()),
      owns_folder_(!options.folder),
      log_folder_(folder_ / "logs") {
    std::map<std::string, std::string> env = agent_environment(folder_);
    for (auto& [k, v] : options.environment) env[k] = v;
    support::SubprocessOptions spawn;
    spawn.program = options.program.value_or(KESTO_AGENT_BINARY);
    spawn.arguments = options.arguments;
    spawn.environment.emplace(env.begin(), env.end());
    auto started = support::Subprocess::start(spawn);
    if (!started) throw std::runtime_error(started.error().message);
    process_.emplace(std::move(*started));
    stderr_reader_ = std::thread([this] {
        std::array<char, 4096> buffer;
        for (;;) {
            auto n = process_->read_stderr(buffer, support::Deadline::never(),
                                           support::CancellationToken::none());
            if (!n || *n == 0) return;
            std::lock_guard guard(stderr_mutex_);
            stderr_.append(buffer.data(), *n);
        }
    });
}

AgentDriver::~AgentDriver() {
    if (process_) {
        process_->close_stdin();
        (void)process_->kill_group(SIGKILL);
        (void)process_->wait(patient(std::chrono::seconds(10)), support::CancellationToken::none());
    }
    if (stderr_reader_.joinable()) stderr_reader_.join();
    process_.reset();
    if (!owns_folder_) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void AgentDriver::write_raw(std::string_view bytes) {
    auto written = process_->write_stdin(bytes, patient(std::chrono::seconds(10)),
                                         support::CancellationToken::none());
    ASSERT_TRUE(written) << written.error().message;
}

void AgentDriver::write_line(std::string_view line) {
    write_raw(std::string(line) + "\n");
}

void AgentDriver::close_stdin() {
    process_->close_stdin();
}

std::optional<std::string> AgentDriver::read_line(std::chrono::milliseconds timeout) {
    auto deadline = patient(timeout);
    for (;;) {
        auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (output_ended_) return std::nullopt;
        std::array<char, 65536> buffer;
        auto n = process_->read_stdout(buffer, deadline, support::CancellationToken::none());
        if (!n) return std::nullopt;
        if (*n == 0) {
            output_ended_ = true;
            continue;
        }
        pending_.append(buffer.data(), *n);
    }
}

nlohmann::json AgentDriver::read_frame(std::chrono::milliseconds timeout) {
    auto line = read_line(timeout);
    if (!line) {
        ADD_FAILURE() << "no frame from kesto-agent; standard error:\n" << standard_error();
        return nullptr;
    }
    auto value = nlohmann::json::parse(*line, nullptr, false);
    if (value.is_discarded()) ADD_FAILURE() << "not JSON: " << *line;
    return value;
}

nlohmann::json AgentDriver::request(const std::string& id, const std::string& method,
                                    nlohmann::json params) {
    nlohmann::json frame = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) frame["params"] = std::move(params);
    write_line(frame.dump());
    for (;;) {
        nlohmann::json reply = read_frame();
        if (reply.is_null()) return reply;
        if (reply.contains("id") && reply["id"] == id && !reply.contains("method")) return reply;
        skipped_.push_back(std::move(reply));
    }
}

std::vector<nlohmann::json> AgentDriver::take_skipped() {
    return std::exchange(skipped_, {});
}

nlohmann::json workspace_open_params(const std::filesystem::path& root,
                                     const std::string& workspace_id) {
    return {{"workspaceId", workspace_id},
            {"displayName", "Project"},
            {"rootUri", "file://" + root.string()},
            {"agentAccessMode", "readOnlyByDefault"},
            {"agentMutationCapabilities", {"replaceText", "createFile", "deleteFile"}},
            {"grant", {{"kind", "nativePath"}}},
            {"policy", {{"respectGitIgnore", true}, {"excludeGlobs", nlohmann::json::array()}}},
            {"caseSensitivity", "sensitive"},
            {"pathSeparator", "/"}};
}

nlohmann::json AgentDriver::handshake(std::uint64_t max_message_bytes) {
    nlohmann::json result = request("init", "initialize",
                                    {{"protocolVersions", {"0.40"}},
                                     {"client", {{"name", "Kesto"}, {"version", "test"}}},
                                     {"maxMessageBytes", max_message_bytes}});
    write_line(R"({"jsonrpc":"2.0","method":"initialized"})");
    return result;
}

std::optional<support::ExitStatus> AgentDriver::wait(std::chrono::milliseconds timeout) {
    auto status = process_->wait(patient(timeout), support::CancellationToken::none());
    if (!status) return std::nullopt;
    return *status;
}

std::string AgentDriver::standard_error() const {
    std::lock_guard guard(stderr_mutex_);
    return stderr_;
}

bool AgentDriver::wait_for_standard_error(std::string_view text,
                                          std::chrono::milliseconds timeout) {
    auto deadline = patient(timeout);
    while (!deadline.expired()) {
        if (standard_error().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return standard_error().find(text) != std::string::npos;
}

AgentOnDescriptors::AgentOnDescriptors(Descriptors descriptors) : folder_(make_folder()) {
    // Everything the child needs is made before fork(): after it only async-signal-safe calls.
    const std::string program = KESTO_AGENT_BINARY;
    std::vector<std::string> environment;
    for (const auto& [name, value] : agent_environment(folder_))
        environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (descriptors.controlling_terminal) {
            if (::setsid() < 0 || ::ioctl(descriptors.input, TIOCSCTTY, 0) < 0) ::_exit(126);
        }
        // Through descriptors above 2 first, so that no dup2 overwrites one still to be copied.
        const int sources[3] = {::fcntl(descriptors.input, F_DUPFD, 10),
                                ::fcntl(descriptors.output, F_DUPFD, 10),
                                ::fcntl(descriptors.error, F_DUPFD, 10)};
        for (int target = 0; target < 3; ++target) {
            if (sources[target] < 0 || ::dup2(sources[target], target) < 0) ::_exit(126);
        }
        ::close_range(3, ~0U, 0);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
}

AgentOnDescriptors::~AgentOnDescriptors() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::optional<support::ExitStatus> AgentOnDescriptors::wait(std::chrono::milliseconds timeout) {
    const auto deadline = patient(timeout);
    while (!status_) {
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            status_ = exit_status_of(status);
        } else if (ended < 0 && errno != EINTR) {
            return std::nullopt;
        } else if (deadline.expired()) {
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return status_;
}

bool read_until(int fd, std::string& seen, std::string_view text,
                std::chrono::milliseconds timeout) {
    const auto deadline = patient(timeout);
    while (seen.find(text) == std::string::npos) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining()).count();
        if (left <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace kesto::agent::testing
