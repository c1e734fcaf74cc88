#pragma once

// A bounded first-in first-out queue between threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kesto-support/cancellation.h"
#include "kesto-support/deadline.h"
#include "kesto-support/expected.h"

namespace kesto::support {

enum class ChannelError {
    Full,    // try_send: no room
    Empty,   // try_receive: nothing queued
    Closed,  // send: closed; receive: closed and drained
    TimedOut,
    Cancelled,
    Aborted,
};

// Any number of senders and receivers. After close() senders get Closed at once, and receivers
// take what is still queued and then get Closed. A failed send leaves its argument untouched:
// the value is moved from only when it was queued. Blocking calls follow wait_until's order:
// an aborted or cancelled caller gets Aborted or Cancelled even when it could have gone on.
template <class T>
class Channel {
  public:
    // Throws std::invalid_argument when capacity is 0.
    explicit Channel(std::size_t capacity) : capacity_(capacity) {
        if (capacity == 0) throw std::invalid_argument("channel capacity must be positive");
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    Expected<void, ChannelError> send(T&& value, Deadline deadline, const CancellationToken& token,
                                      const AbortSignal* abort = nullptr) {
        std::unique_lock lock(mutex_);
        const WaitStatus status = wait_until(
            not_full_, lock, [&] { return closed_ || queue_.size() < capacity_; }, deadline, token,
            abort);
        if (status != WaitStatus::Ready) return unexpected(to_error(status));
        return push(lock, std::move(value));
    }

    // Queues the values in order, waking receivers once per group queued rather than once per
    // value; after filling the queue it waits until half of it has drained (or the rest fits),
    // so a sender ahead of its receiver is not woken per value either. Stops at the first failure;
    // `sent` (when given) counts the values moved from, which are the ones queued.
    Expected<void, ChannelError> send_all(std::vector<T>& values, Deadline deadline,
                                          const CancellationToken& token,
                                          const AbortSignal* abort = nullptr,
                                          std::size_t* sent = nullptr) {
        std::size_t next = 0;
        bool filled = false;  // this call has filled the queue: wait for half of it to drain
        if (sent != nullptr) *sent = 0;
        std::unique_lock lock(mutex_);
        while (next < values.size()) {
            const std::size_t remaining = values.size() - next;
            const WaitStatus status = wait_until(
                not_full_, lock,
                [&] {
                    if (closed_) return true;
                    if (!filled) return queue_.size() < capacity_;
                    return queue_.size() <= capacity_ / 2 || queue_.size() + remaining <= capacity_;
                },
                deadline, token, abort);
            if (status != WaitStatus::Ready) return unexpected(to_error(status));
            if (closed_) return unexpected(ChannelError::Closed);
            while (next < values.size() && queue_.size() < capacity_) {
                queue_.push_back(std::move(values[next++]));
            }
            filled = queue_.size() == capacity_;
            if (sent != nullptr) *sent = next;
            not_empty_.notify_all();
        }
        return {};
    }

    Expected<void, ChannelError> try_send(T&& value) {
        std::unique_lock lock(mutex_);
        if (!closed_ && queue_.size() >= capacity_) return unexpected(ChannelError::Full);
        return push(lock, std::move(value));
    }

    Expected<T, ChannelError> receive(Deadline deadline, const CancellationToken& token,
                                      const AbortSignal* abort = nullptr) {
        std::unique_lock lock(mutex_);
        const WaitStatus status = wait_until(
            not_empty_, lock, [&] { return closed_ || !queue_.empty(); }, deadline, token, abort);
        if (status != WaitStatus::Ready) return unexpected(to_error(status));
        return pop(lock);
    }

    Expected<T, ChannelError> try_receive() {
        std::unique_lock lock(mutex_);
        if (!closed_ && queue_.empty()) return unexpected(ChannelError::Empty);
        return pop(lock);
    }

    // Wakes every waiting sender and receiver. Closing again has no effect.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        not_full_.notify_all();
        not_empty_.notify_all();
    }

  private:
    static ChannelError to_error(WaitStatus status) {
        switch (status) {
            case WaitStatus::TimedOut:
                return ChannelError::TimedOut;
            case WaitStatus::Cancelled:
                return ChannelError::Cancelled;
            case WaitStatus::Aborted:
                return ChannelError::Aborted;
            case WaitStatus::Ready:
                break;
        }
        return ChannelError::Closed;
    }

    // With the lock held and either closed or room in the queue.
    Expected<void, ChannelError> push(std::unique_lock<std::mutex>& lock, T&& value) {
        if (closed_) return unexpected(ChannelError::Closed);
        queue_.push_back(std::move(value));
        // Every waiter is woken: one that leaves cancelled must not swallow the only wake-up.
        // Notified under the lock: once it is released the channel may be gone.
        not_empty_.notify_all();
        lock.unlock();
        return {};
    }

    // With the lock held and either closed or something queued.
    Expected<T, ChannelError> pop(std::unique_lock<std::mutex>& lock) {
        if (queue_.empty()) return unexpected(ChannelError::Closed);
        Expected<T, ChannelError> value(std::in_place, std::move(queue_.front()));
        queue_.pop_front();
        // Senders wait for room for one value (woken when the queue stops being full) or for
        // half of it (send_all); every size is passed on the way down, so no wake-up is missed.
        if (queue_.size() + 1 == capacity_ || queue_.size() == capacity_ / 2) {
            not_full_.notify_all();
        }
        lock.unlock();
        return value;
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<T> queue_;
    bool closed_ = false;
};

}  // namespace kesto::support
