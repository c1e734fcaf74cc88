#include "kesto-agent/server/reply.h"

#include <optional>
#include <utility>

#include "kesto-agent/logging.h"
#include "kesto-protocol/responses.h"

namespace kesto::agent::server {

namespace {

constexpr std::string_view kTarget = "kesto_agent::server";

}  // namespace

protocol::RpcMessage internal_error(std::string id) {
    return protocol::rpc::error_response(std::move(id), -32603, "Internal error", std::nullopt);
}

Reply::Reply(std::string id, OutboundTransport transport, ActiveEntry entry) noexcept
    : id_(std::move(id)), transport_(std::move(transport)), entry_(std::move(entry)) {}

Reply::Reply(Reply&& other) noexcept
    : id_(std::move(other.id_)),
      transport_(std::move(other.transport_)),
      entry_(std::move(other.entry_)),
      answered_(std::exchange(other.answered_, true)) {}

Reply::~Reply() {
    if (answered_) return;
    try {
        logging::error(kTarget, "request ended without an answer",
                       {{"category", "rpc"}, {"rpc_id", id_}});
    } catch (...) {
        // The answer below matters more than the log line.
    }
    send(internal_error(id_));
}

void Reply::operator()(protocol::RpcMessage response) noexcept {
    if (answered_) return;
    send(std::move(response));
}

void Reply::send(protocol::RpcMessage response) noexcept {
    answered_ = true;
    entry_.release();
    try {
        auto sent = transport_.send(std::move(response), false);
        if (sent) return;
        logging::error(kTarget, "response could not be queued",
                       {{"category", "rpc"}, {"rpc_id", id_}, {"error", sent.error()}});
        // Small and plain, so only a failed transport refuses it too.
        auto fallback = transport_.send(internal_error(id_), false);
        if (!fallback) {
            logging::error(kTarget, "internal error answer could not be queued",
                           {{"category", "rpc"}, {"rpc_id", id_}, {"error", fallback.error()}});
        }
    } catch (...) {
        // Nothing is left to answer with: the transport itself threw.
    }
}

}  // namespace kesto::agent::server
