#include "kesto-agent/host_services.h"

#include <condition_variable>
#include <utility>

#include "kesto-agent/logging.h"
#include "kesto-support/deadline.h"

namespace kesto::agent {

using nlohmann::json;

namespace detail {

// Carries one response from the inbound loop to the waiting request.
struct CompletionSlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<protocol::RpcResponse> response;  // guarded by mutex
    bool dropped = false;                           // guarded by mutex
};

// The delivering side of a slot. Destroyed without sending, it tells the waiter so.
class CompletionSender {
  public:
    explicit CompletionSender(std::shared_ptr<CompletionSlot> slot) : slot_(std::move(slot)) {}
    CompletionSender(const CompletionSender&) = delete;
    CompletionSender& operator=(const CompletionSender&) = delete;
    ~CompletionSender() { finish(std::nullopt); }

    void send(protocol::RpcResponse response) { finish(std::move(response)); }

  private:
    void finish(std::optional<protocol::RpcResponse> response) {
        if (!slot_) return;
        {
            std::lock_guard lock(slot_->mutex);
            if (response) {
                slot_->response = std::move(response);
            } else {
                slot_->dropped = true;
            }
        }
        slot_->changed.notify_all();
        slot_.reset();
    }

    std::shared_ptr<CompletionSlot> slot_;
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "kesto_agent::host_services";

support::Unexpected<HostServiceError> failure(std::string message) {
    return support::unexpected(
        HostServiceError{HostServiceError::Kind::Failed, std::move(message)});
}

}  // namespace

HostServices::HostServices(OutboundTransport transport, std::chrono::milliseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

HostServices::~HostServices() = default;

void HostServices::bind_frame_loop_thread(std::thread::id thread) {
    frame_loop_thread_.store(thread);
}

support::Expected<json, HostServiceError> HostServices::request(
    std::string_view method, json params, const support::CancellationToken& token) const {
    if (std::this_thread::get_id() == frame_loop_thread_.load()) {
        // Holds in release builds too: waiting here would stop the very loop that delivers the
        // answer, until the timeout.
        logging::error(kTarget, "host service request made on the frame loop thread",
                       {{"category", "rpc"}, {"method", method}});
        return failure(std::string(kHostRequestOnFrameLoop));
    }
    const std::uint64_t number = next_request_id_.fetch_add(1, std::memory_order_relaxed);
    std::string id = "core:" + std::to_string(number);

    auto slot = std::make_shared<detail::CompletionSlot>();
    {
        std::lock_guard lock(mutex_);
        pending_.emplace(id, std::make_unique<detail::CompletionSender>(slot));
    }
    // However the request ends, its entry goes, so a late answer finds nothing. The sender is
    // destroyed outside the mutex: it takes the slot's lock.
    struct PendingGuard {
        const HostServices& owner;
        const std::string& id;
        ~PendingGuard() {
            std::unique_ptr<detail::CompletionSender> sender;
            {
                std::lock_guard lock(owner.mutex_);
                if (auto entry = owner.pending_.find(id); entry != owner.pending_.end()) {
                    sender = std::move(entry->second);
                    owner.pending_.erase(entry);
                }
            }
        }
    } guard{*this, id};

    protocol::RpcRequest message{"2.0", id, std::string(method), std::move(params)};
    if (!transport_.send(protocol::RpcMessage{std::move(message)}, false)) {
        return failure(std::string(kHostChannelClosed));
    }
    const auto deadline = support::Deadline::after(timeout_);

    // Declared after the guard, so released before the guard takes the slot's lock.
    std::unique_lock lock(slot->mutex);
    const auto status = support::wait_until(
        slot->changed, lock, [&] { return slot->response.has_value() || slot->dropped; }, deadline,
        token);
    switch (status) {
        case support::WaitStatus::Ready:
            break;
        case support::WaitStatus::TimedOut:
            return failure(std::string(kHostServiceTimedOut));
        case support::WaitStatus::Cancelled:
        case support::WaitStatus::Aborted:
            return support::unexpected(HostServiceError{HostServiceError::Kind::Cancelled,
                                                        "host service request was cancelled"});
    }
    if (!slot->response) return failure(std::string(kHostResponseDropped));
    protocol::RpcResponse& response = *slot->response;
    if (response.error) return failure("host service " + std::to_string(response.error->code));
    return response.result ? std::move(*response.result) : json(nullptr);
}

support::Expected<std::optional<std::string>, HostServiceError> HostServices::credential(
    std::string_view provider_id, std::string_view session_id, std::string_view run_id,
    const support::CancellationToken& token) const {
    json params = {{"providerId", std::string(provider_id)},
                   {"purpose", "modelRequest"},
                   {"sessionId", std::string(session_id)},
                   {"runId", std::string(run_id)}};
    auto result = request("host/credential.get", std::move(params), token);
    if (!result) return support::unexpected(std::move(result).error());
    if (result->is_object()) {
        const auto member = result->find("credential");
        if (member != result->end() && member->is_string()) {
            auto& text = member->get_ref<std::string&>();
            if (!text.empty()) return std::optional<std::string>(std::move(text));
        }
    }
    return std::optional<std::string>();
}

support::Expected<bool, HostServiceError> HostServices::consent(
    std::string_view session_id, std::string_view run_id, std::string_view action,
    std::string_view reason, const support::CancellationToken& token) const {
    json params = {{"sessionId", std::string(session_id)},
                   {"runId", std::string(run_id)},
                   {"action", std::string(action)},
                   {"reason", std::string(reason)}};
    auto result = request("host/consent.request", std::move(params), token);
    if (!result) return support::unexpected(std::move(result).error());
    if (!result->is_object()) return false;
    const auto member = result->find("allowed");
    return member != result->end() && member->is_boolean() && member->get<bool>();
}

void HostServices::complete_response(protocol::RpcResponse response) const {
    std::unique_ptr<detail::CompletionSender> sender;
    {
        std::lock_guard lock(mutex_);
        const auto entry = pending_.find(response.id);
        if (entry == pending_.end()) return;
        sender = std::move(entry->second);
        pending_.erase(entry);
    }
    sender->send(std::move(response));
}

std::size_t HostServices::pending_count() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace kesto::agent
