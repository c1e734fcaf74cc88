// What one language-server session remembers between requests: the outlines it answered, keyed
// by everything an outline depends on, and the completion items of its latest completion, which
// the editor may resolve later by handle. Both live and die with their session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kesto-contract/kap_contract.h"
#include "kesto-language-service/lsp_types.h"

namespace kesto::lsp {

using SymbolCacheKey = std::array<unsigned char, 32>;

// One cached outline: what the result held besides the session's own server and generation.
struct CachedOutline {
    std::vector<contract::KAPDocumentSymbol> symbols;
    bool hierarchical = false;
    bool truncated = false;
};

// Least recently used first; at most 16 entries and 8 MiB, a single larger entry kept alone.
class DocumentSymbolCache {
  public:
    static constexpr std::size_t kMaxEntries = 16;
    static constexpr std::uint64_t kMaxBytes = 8'388'608;

    // A hit becomes the most recently used entry.
    std::optional<CachedOutline> lookup(const SymbolCacheKey& key);
    void insert(const SymbolCacheKey& key, CachedOutline outline, std::uint64_t size);

    std::size_t size() const;
    std::uint64_t total_bytes() const;

  private:
    struct Entry {
        SymbolCacheKey key;
        CachedOutline outline;
        std::uint64_t size = 0;
    };
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    std::uint64_t total_ = 0;
};

// The server's items of the latest answered completion, by handle.
struct CompletionCacheEntry {
    std::string path;
    std::uint64_t document_changes = 0;
    Range default_range;
    std::chrono::steady_clock::time_point created;
    CompletionItem item;
};

class CompletionCache {
  public:
    // Guards the map and the sequence counter; held only while shaping or looking up.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

    // Under lock(): the map and the counter, which is never reset while the session lives.
    std::map<std::string, CompletionCacheEntry>& entries() { return entries_; }
    std::uint64_t& sequence() { return sequence_; }

  private:
    std::mutex mutex_;
    std::map<std::string, CompletionCacheEntry> entries_;
    std::uint64_t sequence_ = 0;
};

}  // namespace kesto::lsp
