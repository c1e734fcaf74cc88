// A language server played by the test itself over two pipes, with the protocol loop running on
// a task: the test reads what the client writes and writes what the server would say.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-language-service/client.h"
#include "kesto-support/posix.h"
#include "kesto-support/task.h"

namespace kesto::lsp::testing {

// Answers every server request null and accepts every notification.
class AcceptingHandler final : public ServerMessageHandler {
  public:
    ServerRequestAnswer on_request(const std::string&, nlohmann::json) override {
        return ServerRequestAnswer::ok(nullptr);
    }
    support::Expected<void, ClientError> on_notification(const std::string&,
                                                         nlohmann::json) override {
        return {};
    }
};

class PipeServer {
  public:
    PipeServer();
    ~PipeServer();

    ServerSocket socket() const { return ServerSocket(queue_); }
    // Starts the protocol loop with `handler` (which must outlive it).
    void start(ServerMessageHandler& handler);
    // The loop's error once it has returned.
    std::optional<ClientError> wait_stopped(
        std::chrono::milliseconds limit = std::chrono::seconds(10));

    // The next message the client wrote, or nothing when none came in time.
    std::optional<nlohmann::json> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void send(const nlohmann::json& message);
    void send_raw(const std::string& bytes);
    // The client then reads the end of the stream.
    void close_output();

  private:
    std::shared_ptr<OutgoingQueue> queue_;
    support::UniqueFd server_read_;   // what the client writes
    support::UniqueFd server_write_;  // what the client reads
    support::UniqueFd client_output_;
    support::UniqueFd client_input_;
    std::string pending_;
    support::CancellationToken token_;
    support::TaskHandle loop_;
    std::shared_ptr<std::optional<ClientError>> result_ =
        std::make_shared<std::optional<ClientError>>();
};

}  // namespace kesto::lsp::testing
