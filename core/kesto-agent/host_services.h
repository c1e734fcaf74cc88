#pragma once

// Requests from the agent core to the application: provider credentials ("host/credential.get")
// and the user's consent ("host/consent.request"). Each request is numbered "core:1", "core:2", …
// (the application's own identifiers use another prefix), queued as a reliable frame and answered
// through complete_response(), which the inbound loop calls for every response it reads.
//
// One HostServices serves the whole process and is shared by every request task; any number of
// requests may wait at once. Requests are never cancelled towards the application: when a wait
// ends early the answer, should it come, is discarded.
//
// Locks: one mutex guards the pending requests; it is held only to insert, remove or look up one
// entry, never across a wait or a send.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "kesto-agent/transport.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"

namespace kesto::agent {

inline constexpr std::chrono::milliseconds kHostServiceTimeout{30'000};

inline constexpr std::string_view kHostChannelClosed = "Shell protocol channel closed";
inline constexpr std::string_view kHostServiceTimedOut = "Host service timed out";
inline constexpr std::string_view kHostResponseDropped = "Host service response was dropped";
inline constexpr std::string_view kHostRequestOnFrameLoop =
    "Host service request on the frame loop thread";

struct HostServiceError {
    enum class Kind {
        Failed,     // `message` is one of the texts above, or "host service {code}"
        Cancelled,  // the caller's token ended the wait
    };
    Kind kind = Kind::Failed;
    std::string message;

    friend bool operator==(const HostServiceError&, const HostServiceError&) = default;
};

namespace detail {
class CompletionSender;
}

class HostServices {
  public:
    // `timeout` is measured from the moment each request is queued.
    explicit HostServices(OutboundTransport transport,
                          std::chrono::milliseconds timeout = kHostServiceTimeout);
    ~HostServices();
    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;

    // Names the thread that calls complete_response(): the frame loop. A request made on it could
    // never be answered, so request() refuses it there.
    void bind_frame_loop_thread(std::thread::id thread = std::this_thread::get_id());

    // Sends one request and waits for its answer: the result (null when the response has none),
    // or the error. A cancelled `token` abandons the wait with Kind::Cancelled. Called on the
    // frame loop thread it sends nothing, logs the fault and fails with kHostRequestOnFrameLoop.
    support::Expected<nlohmann::json, HostServiceError> request(
        std::string_view method, nlohmann::json params,
        const support::CancellationToken& token = support::CancellationToken::none()) const;

    // "host/credential.get" with purpose "modelRequest". The credential is the result's
    // `credential` member when it is a non-empty string; any other result gives none.
    support::Expected<std::optional<std::string>, HostServiceError> credential(
        std::string_view provider_id, std::string_view session_id, std::string_view run_id,
        const support::CancellationToken& token = support::CancellationToken::none()) const;

    // "host/consent.request". Consent only when the result's `allowed` member is the JSON true.
    support::Expected<bool, HostServiceError> consent(
        std::string_view session_id, std::string_view run_id, std::string_view action,
        std::string_view reason,
        const support::CancellationToken& token = support::CancellationToken::none()) const;

    // Hands a response to the request with its identifier. A response that matches no waiting
    // request is discarded silently; responses are never answered.
    void complete_response(protocol::RpcResponse response) const;

    // The number of requests waiting for an answer.
    std::size_t pending_count() const;

  private:
    OutboundTransport transport_;
    std::chrono::milliseconds timeout_;
    mutable std::atomic<std::uint64_t> next_request_id_{1};
    std::atomic<std::thread::id> frame_loop_thread_{};
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::unique_ptr<detail::CompletionSender>, std::less<>>
        pending_;  // guarded by mutex_
};

}  // namespace kesto::agent
