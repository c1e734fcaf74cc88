#include "kesto-language-service/session_caches.h"

#include <algorithm>

namespace kesto::lsp {

std::optional<CachedOutline> DocumentSymbolCache::lookup(const SymbolCacheKey& key) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.key == key; });
    if (found == entries_.end()) return std::nullopt;
    Entry hit = std::move(*found);
    entries_.erase(found);
    entries_.push_back(std::move(hit));
    return entries_.back().outline;
}

void DocumentSymbolCache::insert(const SymbolCacheKey& key, CachedOutline outline,
                                 std::uint64_t size) {
    std::lock_guard lock(mutex_);
    while (!entries_.empty() && (entries_.size() >= kMaxEntries || total_ + size > kMaxBytes)) {
        total_ -= entries_.front().size;
        entries_.pop_front();
    }
    entries_.push_back({key, std::move(outline), size});
    total_ += size;
}

std::size_t DocumentSymbolCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t DocumentSymbolCache::total_bytes() const {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace kesto::lsp
