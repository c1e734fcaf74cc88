#pragma once

// Cooperative cancellation shared between threads.
//
// A CancellationToken is a handle on a shared flag: copies share it, and any holder may cancel it.
// Work that can block checks its token, or registers a callback that wakes it (the waits in
// deadline.h, channel.h and subprocess.h do that). An AbortSignal is the same kind of one-shot
// flag kept apart from the token, for code whose token already means something else to the user
// and which must still be stopped at its next wait (for example a forced stop at shutdown).
//
// The one sharp rule: never cancel (or abort) while holding a mutex that a waiter uses. cancel()
// runs the callbacks on the calling thread before it returns, and a waiter's callback takes the
// waiter's mutex to wake it (see wait_until in deadline.h); a waiter that is just unregistering
// waits for that callback to finish. Holding the mutex across cancel() therefore deadlocks. Record
// what you must under the lock, release it, then cancel.

#include <cstdint>
#include <functional>
#include <memory>

namespace kesto::support {

namespace detail {
class SignalState;
}

// Keeps a callback registered on a token or signal; destroying or resetting it unregisters the
// callback. If the callback is running on another thread at that moment, unregistering waits until
// it has returned, so whatever the callback uses may be destroyed right after. (Unregistering from
// inside the callback itself does not wait.)
class CancellationRegistration {
  public:
    CancellationRegistration() noexcept = default;
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration();

    void reset() noexcept;

  private:
    friend class detail::SignalState;
    CancellationRegistration(std::shared_ptr<detail::SignalState> state, std::uint64_t id) noexcept;

    std::shared_ptr<detail::SignalState> state_;
    std::uint64_t id_ = 0;
};

class CancellationToken {
  public:
    // A new token of its own, not cancelled.
    CancellationToken();
    // One shared token that is never cancelled: for calls that must pass a token but have nothing
    // to cancel. cancel() on it does nothing, and callbacks registered on it never run, so it
    // costs no allocation and keeps no registrations.
    static const CancellationToken& none() noexcept;
    // Copies share the flag. There is deliberately no move: a token is never left empty.
    CancellationToken(const CancellationToken&) = default;
    CancellationToken& operator=(const CancellationToken&) = default;
    ~CancellationToken() = default;

    // Cancels this token and its children and runs the registered callbacks on the calling
    // thread, outside every lock. Cancelling again has no effect.
    void cancel() const;
    bool is_cancelled() const noexcept;

    // A new token that is cancelled when this one is (at once if this one already is) and that
    // can be cancelled alone without touching this one.
    CancellationToken child() const;

    // Runs fn once when the token is cancelled; at once, on this thread, if it already is.
    // Callbacks never run under the token's lock, so they may use the token freely. They must
    // not throw (an exception from one is dropped) and should be short.
    [[nodiscard]] CancellationRegistration on_cancel(std::function<void()> fn) const;

  private:
    explicit CancellationToken(std::shared_ptr<detail::SignalState> state) noexcept;

    std::shared_ptr<detail::SignalState> state_;
};

// A one-shot signal, separate from any token. Waits that take one return Aborted once it fires.
class AbortSignal {
  public:
    AbortSignal();
    AbortSignal(const AbortSignal&) = default;
    AbortSignal& operator=(const AbortSignal&) = default;
    ~AbortSignal() = default;

    void abort() const;
    bool is_aborted() const noexcept;
    // Same rules as CancellationToken::on_cancel.
    [[nodiscard]] CancellationRegistration on_abort(std::function<void()> fn) const;

  private:
    std::shared_ptr<detail::SignalState> state_;
};

}  // namespace kesto::support
