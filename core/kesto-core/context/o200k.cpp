#include "kesto-core/context/o200k.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <string>

#include "kesto-core/context/embedded_files.h"
#include "kesto-core/context/prompt_assets.h"
#include "kesto-support/utf8.h"

namespace kesto::core::o200k {
namespace {

constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();
// Pieces up to this length merge by rescanning; longer ones through the heap.
constexpr std::size_t kHeapFrom = 96;

std::uint64_t hash_bytes(const char* data, std::size_t size) {
    std::uint64_t h = 0x243F6A8885A308D3ull ^ (size * 0x9E3779B97F4A7C15ull);
    while (size >= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, data, 8);
        h = (h ^ chunk) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
        data += 8;
        size -= 8;
    }
    if (size > 0) {
        std::uint64_t chunk = 0;
        std::memcpy(&chunk, data, size);
        h = (h ^ chunk) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
}

class Vocabulary {
  public:
    Vocabulary() {
        const auto& files = embedded::o200k_vocabulary;
        if (files.size() != 1) {
            prompt_assets::fatal("embedded o200k vocabulary");
        }
        load(files[0].contents);
    }

    ~Vocabulary() { pcre2_code_free(pattern_); }

    Vocabulary(const Vocabulary&) = delete;
    Vocabulary& operator=(const Vocabulary&) = delete;

    std::uint32_t rank(const char* data, std::size_t size) const {
        if (size > max_token_size_) {
            return kNoRank;
        }
        const std::uint64_t h = hash_bytes(data, size);
        const auto tag = static_cast<std::uint16_t>(h >> 48);
        for (std::size_t slot = h & mask_;; slot = (slot + 1) & mask_) {
            const Slot& entry = slots_[slot];
            if (entry.rank == kNoRank) {
                return kNoRank;
            }
            if (entry.tag == tag && entry.size == size &&
                std::memcmp(blob_.data() + entry.offset, data, size) == 0) {
                return entry.rank;
            }
        }
    }

    const pcre2_code* pattern() const { return pattern_; }

  private:
    struct Slot {
        std::uint32_t offset = 0;
        std::uint32_t rank = kNoRank;
        std::uint16_t size = 0;
        std::uint16_t tag = 0;
    };

    void load(std::string_view compressed) {
        const unsigned long long size =
            ZSTD_getFrameContentSize(compressed.data(), compressed.size());
        if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
            prompt_assets::fatal("valid o200k vocabulary block");
        }
        blob_.resize(size);
        const std::size_t written =
            ZSTD_decompress(blob_.data(), blob_.size(), compressed.data(), compressed.size());
        if (ZSTD_isError(written) || written != size) {
            prompt_assets::fatal("valid o200k vocabulary block");
        }
        std::size_t at = 0;
        const auto take = [&](std::size_t bytes) {
            if (at + bytes > blob_.size()) {
                prompt_assets::fatal("valid o200k vocabulary block");
            }
            const std::size_t from = at;
            at += bytes;
            return from;
        };
        const auto u32 = [&] {
            std::uint32_t value;
            std::memcpy(&value, blob_.data() + take(4), 4);
            return value;
        };
        if (blob_.compare(take(4), 4, "KO2K") != 0) {
            prompt_assets::fatal("valid o200k vocabulary block");
        }
        const std::uint32_t pattern_size = u32();
        const std::size_t pattern_at = take(pattern_size);
        compile(std::string_view(blob_).substr(pattern_at, pattern_size));
        const std::uint32_t count = u32();
        std::size_t capacity = 1;
        while (capacity < std::size_t{count} * 2 + 1) {
            capacity <<= 1;
        }
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t rank = u32();
            std::uint16_t token_size;
            std::memcpy(&token_size, blob_.data() + take(2), 2);
            const std::size_t offset = take(token_size);
            insert(static_cast<std::uint32_t>(offset), token_size, rank);
            max_token_size_ = std::max<std::size_t>(max_token_size_, token_size);
        }
    }

    void insert(std::uint32_t offset, std::uint16_t size, std::uint32_t rank) {
        const std::uint64_t h = hash_bytes(blob_.data() + offset, size);
        std::size_t slot = h & mask_;
        while (slots_[slot].rank != kNoRank) {
            slot = (slot + 1) & mask_;
        }
        slots_[slot] = Slot{offset, rank, size, static_cast<std::uint16_t>(h >> 48)};
    }

    void compile(std::string_view pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pattern_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF, &error, &offset, nullptr);
        if (pattern_ == nullptr) {
            prompt_assets::fatal("valid o200k split pattern");
        }
        // Without JIT the interpreter gives the same pieces, only slower.
        pcre2_jit_compile(pattern_, PCRE2_JIT_COMPLETE);
    }

    std::string blob_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t max_token_size_ = 0;
    pcre2_code* pattern_ = nullptr;
};

// Never destroyed: counting may run on threads that outlive static destruction. A function-local
// static costs one load per call once built, where call_once costs a library call.
const Vocabulary& vocabulary() {
    static const Vocabulary* const shared = new Vocabulary();
    return *shared;
}

// Per-thread match state: match data and a JIT stack large enough for very long pieces.
class Matcher {
  public:
    explicit Matcher(const pcre2_code* pattern)
        : data_(pcre2_match_data_create_from_pattern(pattern, nullptr)),
          context_(pcre2_match_context_create(nullptr)),
          stack_(pcre2_jit_stack_create(32 * 1024, 16 * 1024 * 1024, nullptr)) {
        pcre2_jit_stack_assign(context_, nullptr, stack_);
    }
    ~Matcher() {
        pcre2_jit_stack_free(stack_);
        pcre2_match_context_free(context_);
        pcre2_match_data_free(data_);
    }
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // Calls `on_piece` with each piece of valid UTF-8 `text`.
    template <class F>
    void for_each_piece(const pcre2_code* pattern, std::string_view text, F&& on_piece) {
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        PCRE2_SIZE at = 0;
        while (at < text.size()) {
            const int matched =
                pcre2_match(pattern, subject, text.size(), at, PCRE2_NO_UTF_CHECK, data_, context_);
            if (matched < 0) {
                if (matched == PCRE2_ERROR_NOMATCH) {
                    return;
                }
                prompt_assets::fatal("o200k split pattern must match");
            }
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
            if (ovector[1] <= ovector[0]) {
                prompt_assets::fatal("o200k split pattern must not match empty text");
            }
            on_piece(text.substr(ovector[0], ovector[1] - ovector[0]));
            at = ovector[1];
        }
    }

  private:
    pcre2_match_data* data_;
    pcre2_match_context* context_;
    pcre2_jit_stack* stack_;
};

Matcher& matcher() {
    thread_local Matcher local(vocabulary().pattern());
    return local;
}

// The text with each malformed UTF-8 sequence replaced by U+FFFD.
std::string well_formed(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t at = 0;
    while (at < text.size()) {
        const support::CodePoint point = support::decode_utf8_at(text, at);
        const std::string_view bytes = text.substr(at, point.length);
        if (point.value == 0xFFFD && bytes != "\xEF\xBF\xBD") {
            out += "\xEF\xBF\xBD";
        } else {
            out += bytes;
        }
        at += point.length;
    }
    return out;
}

template <class F>
void for_each_piece(std::string_view text, F&& on_piece) {
    const Vocabulary& vocab = vocabulary();
    if (support::is_valid_utf8(text)) {
        matcher().for_each_piece(vocab.pattern(), text, on_piece);
    } else {
        const std::string fixed = well_formed(text);
        matcher().for_each_piece(vocab.pattern(), fixed, on_piece);
    }
}

// Part boundaries as start offsets; the tokens are the spans between them.
std::vector<std::uint32_t> lengths_of(const std::vector<std::uint32_t>& starts, std::size_t end) {
    std::vector<std::uint32_t> lengths;
    lengths.reserve(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t next = i + 1 < starts.size() ? starts[i + 1] : end;
        lengths.push_back(static_cast<std::uint32_t>(next - starts[i]));
    }
    return lengths;
}

struct Part {
    std::uint32_t start;
    std::uint32_t rank;  // of merging with the right neighbour
};

// Merges `piece` over `parts` (room for piece.size() + 1 entries, the last an end marker),
// rescanning all parts per merge; returns the number of tokens, whose starts lead `parts`.
std::size_t rescan(const Vocabulary& vocab, std::string_view piece, Part* parts) {
    std::size_t size = piece.size() + 1;
    for (std::size_t i = 0; i < size; ++i) {
        parts[i] = Part{static_cast<std::uint32_t>(i), kNoRank};
    }
    const auto pair_rank = [&](std::size_t i) {
        if (i + 2 >= size) {
            return kNoRank;
        }
        return vocab.rank(piece.data() + parts[i].start, parts[i + 2].start - parts[i].start);
    };
    for (std::size_t i = 0; i + 1 < size; ++i) {
        parts[i].rank = pair_rank(i);
    }
    while (size > 2) {
        std::uint32_t best = kNoRank;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 2 < size; ++i) {
            if (parts[i].rank < best) {
                best = parts[i].rank;
                at = i;
            }
        }
        if (best == kNoRank) {
            break;
        }
        std::copy(parts + at + 2, parts + size, parts + at + 1);
        --size;
        parts[at].rank = pair_rank(at);
        if (at > 0) {
            parts[at - 1].rank = pair_rank(at - 1);
        }
    }
    return size - 1;
}

std::vector<std::uint32_t> merge_rescan(const Vocabulary& vocab, std::string_view piece) {
    std::vector<Part> parts(piece.size() + 1);
    const std::size_t tokens = rescan(vocab, piece, parts.data());
    std::vector<std::uint32_t> starts;
    for (std::size_t i = 0; i < tokens; ++i) {
        starts.push_back(parts[i].start);
    }
    return lengths_of(starts, piece.size());
}

// Parts as a linked list indexed by their start offset; candidate pairs in a min-heap ordered by
// rank, then start. A candidate is stale once its left part died or its right end moved.
std::vector<std::uint32_t> merge_with_heap(const Vocabulary& vocab, std::string_view piece) {
    const auto n = static_cast<std::uint32_t>(piece.size());
    std::vector<std::uint32_t> next(n);  // start of the following part, n at the end
    std::vector<std::uint32_t> prev(n);
    std::vector<bool> alive(n, true);
    for (std::uint32_t i = 0; i < n; ++i) {
        next[i] = i + 1;
        prev[i] = i == 0 ? n : i - 1;  // n: none
    }
    struct Candidate {
        std::uint32_t rank;
        std::uint32_t left;
        std::uint32_t right_end;
        bool operator>(const Candidate& other) const {
            return rank != other.rank ? rank > other.rank : left > other.left;
        }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    const auto end_of = [&](std::uint32_t part) { return part < n ? next[part] : n; };
    const auto push = [&](std::uint32_t left) {
        const std::uint32_t right = next[left];
        if (right >= n) {
            return;
        }
        const std::uint32_t right_end = end_of(right);
        const std::uint32_t rank = vocab.rank(piece.data() + left, right_end - left);
        if (rank != kNoRank) {
            heap.push({rank, left, right_end});
        }
    };
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
        push(i);
    }
    while (!heap.empty()) {
        const Candidate top = heap.top();
        heap.pop();
        const std::uint32_t left = top.left;
        if (!alive[left] || next[left] >= n || end_of(next[left]) != top.right_end) {
            continue;
        }
        const std::uint32_t right = next[left];
        alive[right] = false;
        next[left] = next[right];
        if (next[left] < n) {
            prev[next[left]] = left;
        }
        push(left);
        if (prev[left] < n) {
            push(prev[left]);
        }
    }
    std::vector<std::uint32_t> starts;
    for (std::uint32_t at = 0; at < n; at = next[at]) {
        starts.push_back(at);
    }
    return lengths_of(starts, n);
}

std::uint64_t count_piece(const Vocabulary& vocab, std::string_view piece) {
    if (vocab.rank(piece.data(), piece.size()) != kNoRank) {
        return 1;
    }
    if (piece.size() < kHeapFrom) {
        std::array<Part, kHeapFrom + 1> parts;
        return rescan(vocab, piece, parts.data());
    }
    return merge_with_heap(vocab, piece).size();
}

}  // namespace

std::uint64_t count(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const Vocabulary& vocab = vocabulary();
    std::uint64_t total = 0;
    for_each_piece(text, [&](std::string_view piece) { total += count_piece(vocab, piece); });
    return total;
}

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> pieces;
    if (!support::is_valid_utf8(text)) {
        return pieces;
    }
    matcher().for_each_piece(vocabulary().pattern(), text,
                             [&](std::string_view piece) { pieces.push_back(piece); });
    return pieces;
}

namespace detail {

std::vector<std::uint32_t> merge_quadratic(std::string_view piece) {
    return merge_rescan(vocabulary(), piece);
}

std::vector<std::uint32_t> merge_heap(std::string_view piece) {
    return merge_with_heap(vocabulary(), piece);
}

}  // namespace detail

}  // namespace kesto::core::o200k
