#pragma once

// Starts the real kesto-agent with private session and log folders, exchanges JSON lines with it
// under deadlines and collects its standard error.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-support/subprocess.h"

namespace kesto::agent::testing {

class AgentDriver {
  public:
    struct Options {
        std::map<std::string, std::string> environment{};  // added to (or replacing) the defaults
        std::optional<std::string> program{};              // the real binary by default
        std::vector<std::string> arguments{};
        // A folder the test owns, below which the agent keeps everything; it outlives the driver,
        // so that a second agent started on it finds the first one's sessions and logs.
        std::optional<std::filesystem::path> folder{};
    };

    explicit AgentDriver(Options options);
    AgentDriver() : AgentDriver(Options{}) {}
    ~AgentDriver();
    AgentDriver(const AgentDriver&) = delete;
    AgentDriver& operator=(const AgentDriver&) = delete;

    void write_line(std::string_view line);  // the line feed is added
    void write_raw(std::string_view bytes);
    void close_stdin();

    // The next line of standard output without its line feed; nullopt at end of output or timeout.
    std::optional<std::string> read_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next line parsed as JSON (a test failure when it is not JSON).
    nlohmann::json read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends a request and reads frames until the response with this id arrives.
    nlohmann::json request(const std::string& id, const std::string& method,
                           nlohmann::json params = nullptr);
    // The frames that request() read past while it waited for its answer (notifications the
    // agent sent meanwhile), oldest first; taking them empties the list.
    std::vector<nlohmann::json> take_skipped();
    // Performs initialize + initialized.
    nlohmann::json handshake(std::uint64_t max_message_bytes = 16 * 1024 * 1024);

    std::optional<support::ExitStatus> wait(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string standard_error() const;
    // Waits until standard error contains `text`.
    bool wait_for_standard_error(std::string_view text,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& log_folder() const { return log_folder_; }
    support::Subprocess& process() { return *process_; }

  private:
    std::filesystem::path folder_;
    bool owns_folder_ = true;
    std::filesystem::path log_folder_;
    std::optional<support::Subprocess> process_;
    std::string pending_;
    std::vector<nlohmann::json> skipped_;
    bool output_ended_ = false;
    mutable std::mutex stderr_mutex_;
    std::string stderr_;
    std::thread stderr_reader_;
};

// Runs the real kesto-agent, with the same private folders as AgentDriver, on standard descriptors
// the test chooses: a directory, a terminal, or pipes whose both ends the test holds, so that it
// can look at what the agent did to them.
class AgentOnDescriptors {
  public:
    struct Descriptors {
        int input = -1;
        int output = -1;
        int error = -1;
        // Makes `input` (a terminal) the agent's controlling terminal, in a session of its own, so
        // that Ctrl-C typed on it reaches the agent as it would from a shell.
        bool controlling_terminal = false;
    };

    explicit AgentOnDescriptors(Descriptors descriptors);
    ~AgentOnDescriptors();  // kills and reaps the agent if it still runs
    AgentOnDescriptors(const AgentOnDescriptors&) = delete;
    AgentOnDescriptors& operator=(const AgentOnDescriptors&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status once the agent has ended; nullopt on timeout.
    std::optional<support::ExitStatus> wait(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::optional<support::ExitStatus> status_;
};

// The params of `workspace/open` for a local folder, read-only by default, with every mutation
// capability and no exclusions.
nlohmann::json workspace_open_params(const std::filesystem::path& root,
                                     const std::string& workspace_id = "w1");

// Reads `fd` into `seen` until it contains `text`; false when the deadline passes or input ends.
bool read_until(int fd, std::string& seen, std::string_view text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kesto::agent::testing
