#pragma once

// A one-shot start signal: it releases a spawned task once whoever spawned it has finished setting
// it up (registered it, say), so the task never runs ahead of its own registration. A sender
// dropped without sending ends the receiver's wait with false, as does the abort token it waits
// with. Receivers may be copied; all of them see the one value.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "kesto-support/cancellation.h"

namespace kesto::support {

namespace detail {
struct StartState {
    enum class Value { Pending, Sent, Dropped };
    std::mutex mutex;
    std::condition_variable changed;
    Value value = Value::Pending;

    void set(Value next) {
        {
            std::lock_guard lock(mutex);
            if (value != Value::Pending) return;
            value = next;
        }
        changed.notify_all();
    }
};
}  // namespace detail

class StartSender {
  public:
    explicit StartSender(std::shared_ptr<detail::StartState> state) : state_(std::move(state)) {}
    StartSender(StartSender&&) noexcept = default;
    StartSender& operator=(StartSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    StartSender(const StartSender&) = delete;
    StartSender& operator=(const StartSender&) = delete;
    ~StartSender() { drop(); }

    void send() {
        if (state_) state_->set(detail::StartState::Value::Sent);
        state_.reset();
    }

  private:
    void drop() {
        if (state_) state_->set(detail::StartState::Value::Dropped);
        state_.reset();
    }
    std::shared_ptr<detail::StartState> state_;
};

class StartReceiver {
  public:
    explicit StartReceiver(std::shared_ptr<detail::StartState> state) : state_(std::move(state)) {}

    // True once the signal is sent; false when the sender went away unsent or `abort` fired.
    bool wait(const CancellationToken& abort) const {
        auto registration = abort.on_cancel([state = state_] {
            { std::lock_guard lock(state->mutex); }
            state->changed.notify_all();
        });
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] {
            return state_->value != detail::StartState::Value::Pending || abort.is_cancelled();
        });
        return state_->value == detail::StartState::Value::Sent && !abort.is_cancelled();
    }

  private:
    std::shared_ptr<detail::StartState> state_;
};

inline std::pair<StartSender, StartReceiver> start_channel() {
    auto state = std::make_shared<detail::StartState>();
    return {StartSender(state), StartReceiver(state)};
}

}  // namespace kesto::support
