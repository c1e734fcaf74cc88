#include "kesto-support/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kesto::support {

namespace detail {

// The flag behind tokens and abort signals, with its callbacks.
class SignalState : public std::enable_shared_from_this<SignalState> {
  public:
    SignalState() = default;
    explicit SignalState(bool settable) : settable_(settable) {}

    bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

    void set() {
        if (!settable_) return;
        std::unique_lock lock(mutex_);
        if (set_.load(std::memory_order_relaxed)) return;
        set_.store(true, std::memory_order_release);
        running_thread_ = std::this_thread::get_id();
        // One callback at a time, lock released while it runs: it may register, unregister or
        // cancel, and an unregistering thread can tell whether it has to wait for it.
        while (!callbacks_.empty()) {
            auto entry = callbacks_.begin();
            std::function<void()> fn = std::move(entry->second);
            running_id_ = entry->first;
            callbacks_.erase(entry);
            lock.unlock();
            run(fn);
            fn = nullptr;  // its captures go outside the lock too
            lock.lock();
            running_id_ = 0;
            callback_done_.notify_all();
        }
    }

    CancellationRegistration add(std::function<void()> fn) {
        if (!settable_) return {};  // it would never run
        std::unique_lock lock(mutex_);
        if (set_.load(std::memory_order_relaxed)) {
            lock.unlock();
            run(fn);
            return {};
        }
        const std::uint64_t id = next_id_++;
        callbacks_.emplace(id, std::move(fn));
        return CancellationRegistration(shared_from_this(), id);
    }

    void remove(std::uint64_t id) noexcept {
        std::unique_lock lock(mutex_);
        if (callbacks_.erase(id) != 0) return;
        // Not registered any more: it has run, or it is running now. Wait for the latter unless
        // this thread is the one running it.
        if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
            callback_done_.wait(lock, [&] { return running_id_ != id; });
        }
    }

    // Held by a child token's state: its link to the parent, dropped with the child.
    CancellationRegistration parent_link;

  private:
    static void run(std::function<void()>& fn) noexcept {
        try {
            fn();
        } catch (...) {
            // Callbacks must not throw; one that does must not stop the others.
        }
    }

    const bool settable_ = true;
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::condition_variable callback_done_;
    std::map<std::uint64_t, std::function<void()>> callbacks_;  // in registration order
    std::uint64_t next_id_ = 1;
    std::uint64_t running_id_ = 0;
    std::thread::id running_thread_;
};

}  // namespace detail

CancellationRegistration::CancellationRegistration(std::shared_ptr<detail::SignalState> state,
                                                   std::uint64_t id) noexcept
    : state_(std::move(state)), id_(id) {}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(
    CancellationRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration() {
    reset();
}

void CancellationRegistration::reset() noexcept {
    if (state_) state_->remove(id_);
    state_.reset();
    id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::SignalState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::SignalState> state) noexcept
    : state_(std::move(state)) {}

const CancellationToken& CancellationToken::none() noexcept {
    // Never destroyed: detached threads may still wait with it while the process exits.
    static const CancellationToken* const token =
        new CancellationToken(std::make_shared<detail::SignalState>(false));
    return *token;
}

void CancellationToken::cancel() const {
    state_->set();
}

bool CancellationToken::is_cancelled() const noexcept {
    return state_->is_set();
}

CancellationToken CancellationToken::child() const {
    auto child = std::make_shared<detail::SignalState>();
    // The parent holds the child weakly, so children that are dropped do not pile up in it: the
    // child's state unregisters this callback when it goes.
    std::weak_ptr<detail::SignalState> weak = child;
    child->parent_link = state_->add([weak] {
        if (auto alive = weak.lock()) alive->set();
    });
    return CancellationToken(std::move(child));
}

CancellationRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
    return state_->add(std::move(fn));
}

AbortSignal::AbortSignal() : state_(std::make_shared<detail::SignalState>()) {}

void AbortSignal::abort() const {
    state_->set();
}

bool AbortSignal::is_aborted() const noexcept {
    return state_->is_set();
}

CancellationRegistration AbortSignal::on_abort(std::function<void()> fn) const {
    return state_->add(std::move(fn));
}

}  // namespace kesto::support
