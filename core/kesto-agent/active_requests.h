#pragma once

// The cancellable requests in flight, by request identifier. The mutex is never held across a wait.

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "kesto-support/cancellation.h"

namespace kesto::agent {

class ActiveRequests {
  public:
    // False when the identifier is already registered.
    bool insert(const std::string& id, const support::CancellationToken& token) {
        std::lock_guard guard(mutex_);
        return tokens_.emplace(id, token).second;
    }
    void remove(const std::string& id) {
        std::lock_guard guard(mutex_);
        tokens_.erase(id);
    }
    // Cancels the request's token; the entry stays until its task removes it.
    void cancel(const std::string& id) {
        support::CancellationToken token = support::CancellationToken::none();
        {
            std::lock_guard guard(mutex_);
            auto it = tokens_.find(id);
            if (it == tokens_.end()) return;
            token = it->second;
        }
        token.cancel();
    }
    void cancel_all() {
        std::unordered_map<std::string, support::CancellationToken> copy;
        {
            std::lock_guard guard(mutex_);
            copy = tokens_;
        }
        for (auto& [id, token] : copy) token.cancel();
    }
    bool contains(const std::string& id) const {
        std::lock_guard guard(mutex_);
        return tokens_.count(id) != 0;
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, support::CancellationToken> tokens_;
};

// One registered identifier, removed when released or destroyed: however its request ends, the id
// is free again. The table must outlive the entry.
class ActiveEntry {
  public:
    ActiveEntry() noexcept = default;
    ActiveEntry(ActiveRequests& table, std::string id) noexcept
        : table_(&table), id_(std::move(id)) {}
    ActiveEntry(ActiveEntry&& other) noexcept
        : table_(std::exchange(other.table_, nullptr)), id_(std::move(other.id_)) {}
    ActiveEntry& operator=(ActiveEntry&& other) noexcept {
        if (this != &other) {
            release();
            table_ = std::exchange(other.table_, nullptr);
            id_ = std::move(other.id_);
        }
        return *this;
    }
    ActiveEntry(const ActiveEntry&) = delete;
    ActiveEntry& operator=(const ActiveEntry&) = delete;
    ~ActiveEntry() { release(); }

    void release() noexcept {
        if (table_ == nullptr) return;
        std::exchange(table_, nullptr)->remove(id_);
    }

  private:
    ActiveRequests* table_ = nullptr;
    std::string id_;
};

}  // namespace kesto::agent
