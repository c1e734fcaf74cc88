#include "agent_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>

namespace kesto::agent::testing {

namespace {
std::filesystem::path make_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesto-agent-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    return made;
}
}  // namespace

AgentDriver::AgentDriver(Options options) : folder_(make_folder()), log_folder_(folder_ / "logs") {
    std::map<std::string, std::string> env = {
        {"KESTO_SESSION_DIR", (folder_ / "sessions").string()},
        {"KESTO_LOG_DIR", log_folder_.string()},
        {"HOME", (folder_ / "home").string()},
        {"XDG_DATA_HOME", (folder_ / "data").string()},
        {"XDG_CACHE_HOME", (folder_ / "cache").string()},
        {"PATH", "/usr/bin:/bin"},
    };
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
            auto n = process_->read_stderr(buffer, support::Deadline::never(), support::CancellationToken());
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
        (void)process_->wait(support::Deadline::after(std::chrono::seconds(10)), support::CancellationToken());
    }
    if (stderr_reader_.joinable()) stderr_reader_.join();
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void AgentDriver::write_raw(std::string_view bytes) {
    auto written = process_->write_stdin(bytes, support::Deadline::after(std::chrono::seconds(10)),
                                         support::CancellationToken());
    ASSERT_TRUE(written) << written.error().message;
}

void AgentDriver::write_line(std::string_view line) { write_raw(std::string(line) + "\n"); }

void AgentDriver::close_stdin() { process_->close_stdin(); }

std::optional<std::string> AgentDriver::read_line(std::chrono::milliseconds timeout) {
    auto deadline = support::Deadline::after(timeout);
    for (;;) {
        auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (output_ended_) return std::nullopt;
        std::array<char, 65536> buffer;
        auto n = process_->read_stdout(buffer, deadline, support::CancellationToken());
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

nlohmann::json AgentDriver::request(const std::string& id, const std::string& method, nlohmann::json params) {
    nlohmann::json frame = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) frame["params"] = std::move(params);
    write_line(frame.dump());
    for (;;) {
        nlohmann::json reply = read_frame();
        if (reply.is_null()) return reply;
        if (reply.contains("id") && reply["id"] == id && !reply.contains("method")) return reply;
    }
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
    auto status = process_->wait(support::Deadline::after(timeout), support::CancellationToken());
    if (!status) return std::nullopt;
    return *status;
}

std::string AgentDriver::standard_error() const {
    std::lock_guard guard(stderr_mutex_);
    return stderr_;
}

bool AgentDriver::wait_for_standard_error(std::string_view text, std::chrono::milliseconds timeout) {
    auto deadline = support::Deadline::after(timeout);
    while (!deadline.expired()) {
        if (standard_error().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return standard_error().find(text) != std::string::npos;
}

}  // namespace kesto::agent::testing
