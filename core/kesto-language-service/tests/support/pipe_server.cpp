#include "kesto-language-service/tests/support/pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace kesto::lsp::testing {

namespace {

void make_pipe(support::UniqueFd& read_end, support::UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

}  // namespace

PipeServer::PipeServer() : queue_(OutgoingQueue::create()) {
    make_pipe(server_read_, client_input_);
    make_pipe(client_output_, server_write_);
}

PipeServer::~PipeServer() {
    token_.cancel();
    server_write_.reset();
    loop_.join();
}

void PipeServer::start(ServerMessageHandler& handler) {
    loop_ = support::spawn(
        "lsp-test-loop",
        [this, &handler, output = std::make_shared<support::UniqueFd>(std::move(client_output_)),
         input = std::make_shared<support::UniqueFd>(std::move(client_input_)),
         result = result_](const support::CancellationToken&) {
            *result = run_main_loop(std::move(*output), std::move(*input), queue_, handler, token_);
        });
}

std::optional<ClientError> PipeServer::wait_stopped(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!loop_.is_finished()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 5);
    }
    loop_.join();
    return *result_;
}

std::optional<nlohmann::json> PipeServer::next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto colon = pending_.find(": ");
            const std::size_t length = std::stoul(pending_.substr(colon + 2, end - colon - 2));
            if (pending_.size() >= end + 4 + length) {
                auto message = nlohmann::json::parse(pending_.substr(end + 4, length));
                pending_.erase(0, end + 4 + length);
                return message;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{server_read_.get(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[8192];
        const ssize_t n = ::read(server_read_.get(), buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

void PipeServer::send(const nlohmann::json& message) {
    send_raw(frame_message(message));
}

void PipeServer::send_raw(const std::string& bytes) {
    if (support::write_all(server_write_.get(), bytes) != 0) {
        throw std::runtime_error("write to the client failed");
    }
}

void PipeServer::close_output() {
    server_write_.reset();
}

}  // namespace kesto::lsp::testing
