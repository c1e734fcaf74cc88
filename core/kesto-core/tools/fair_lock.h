#pragma once

// A lock with one holder at a time whose waiters are served in arrival order, and whose wait
// gives up when a cancellation token fires. The holder may hand its guard to another thread
// (a mutation's path lock is taken by the dispatcher and released by the blocking task).

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "kesto-support/cancellation.h"
#include "kesto-support/deadline.h"

namespace kesto::core {

class FairLock {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        void release() noexcept {
            if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
        }

      private:
        friend class FairLock;
        explicit Guard(FairLock* lock) noexcept : lock_(lock) {}
        FairLock* lock_;
    };

    FairLock() = default;
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    // The lock, or none when `token` was cancelled first (the waiter then leaves the queue).
    std::optional<Guard> acquire(const support::CancellationToken& token) {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        waiters_.push_back(ticket);
        const auto status = support::wait_until(
            changed_, lock, [&] { return waiters_.front() == ticket; }, support::Deadline::never(),
            token);
        if (status == support::WaitStatus::Ready) return Guard(this);
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
        lock.unlock();
        changed_.notify_all();
        return std::nullopt;
    }

    Guard acquire() { return *acquire(support::CancellationToken::none()); }

    // The holder and the waiters.
    std::size_t queued() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

  private:
    void unlock() noexcept {
        {
            std::lock_guard lock(mutex_);
            waiters_.pop_front();
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::uint64_t> waiters_;  // arrival order; the front holds the lock
    std::uint64_t next_ticket_ = 0;
};

}  // namespace kesto::core
