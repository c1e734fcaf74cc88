#pragma once

// Exactly one answer per request. A Reply is made for each request the frame loop reads and
// travels with it to whatever runs it; answering consumes it. Dropped unanswered (a handler threw,
// a queued request was discarded) it answers -32603 "Internal error" itself. A response the
// transport refuses (it cannot be encoded, it exceeds the frame limit) is logged and replaced by
// -32603 for the same id, so the application never waits for an answer that will not come.
//
// The request's active entry, when it has one, is released just before the answer is queued, so a
// late cancellation finds nothing and the id may be used again at once.

#include <string>

#include "kesto-agent/active_requests.h"
#include "kesto-agent/transport.h"
#include "kesto-protocol/rpc.h"

namespace kesto::agent::server {

class Reply {
  public:
    Reply(std::string id, OutboundTransport transport, ActiveEntry entry = {}) noexcept;
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&&) = delete;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    const std::string& id() const noexcept { return id_; }
    bool answered() const noexcept { return answered_; }

    // Queues `response` (whose id must be this request's) as a reliable frame. Only the first
    // answer counts; later ones are dropped.
    void operator()(protocol::RpcMessage response) noexcept;

  private:
    void send(protocol::RpcMessage response) noexcept;

    std::string id_;
    OutboundTransport transport_;
    ActiveEntry entry_;
    bool answered_ = false;
};

// -32603 "Internal error" without data.
protocol::RpcMessage internal_error(std::string id);

}  // namespace kesto::agent::server
