#pragma once

// The cancellable requests in flight, by request identifier. The mutex is never held across a wait.

#include <mutex>
#include <string>
#include <unordered_map>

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
        support::CancellationToken token;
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

}  // namespace kesto::agent
