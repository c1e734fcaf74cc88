#include "kesto-contract/pattern.h"

#include <algorithm>
#include <vector>

#include "kesto-contract/value_checks.h"

namespace kesto::contract::runtime {

namespace {

bool item_accepts(const PatternItem& item, char32_t scalar) {
    bool in_set = false;
    for (std::size_t i = 0; i < item.range_count && !in_set; ++i) {
        in_set = scalar >= item.ranges[i].first && scalar <= item.ranges[i].last;
    }
    return in_set != item.negated;
}

// The states of the simulation: for each item, how many repetitions of it have been taken so far.
// An unbounded item only needs to count up to its minimum, after which more repetitions change
// nothing. One extra state at the end stands for a completed match.
class StateSet {
  public:
    explicit StateSet(const Pattern& pattern)
        : pattern_(pattern), offsets_(pattern.item_count + 1) {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < pattern.item_count; ++i) {
            offsets_[i] = offset;
            offset += cap(i) + 1;
        }
        offsets_[pattern.item_count] = offset;
        states_.assign(offset + 1, false);
    }

    std::uint32_t cap(std::size_t item) const {
        const PatternItem& it = pattern_.items[item];
        return it.max == kUnbounded ? it.min : it.max;
    }
    bool has(std::size_t item, std::uint32_t count) const {
        return states_[offsets_[item] + count];
    }
    void add(std::size_t item, std::uint32_t count) { states_[offsets_[item] + count] = true; }
    bool matched() const { return states_[offsets_[pattern_.item_count]]; }
    void clear() { std::fill(states_.begin(), states_.end(), false); }
    bool empty() const { return std::find(states_.begin(), states_.end(), true) == states_.end(); }

    // Adds what follows without reading a scalar: an item that has had its minimum may be left.
    void close() {
        for (std::size_t i = 0; i < pattern_.item_count; ++i) {
            for (std::uint32_t c = pattern_.items[i].min; c <= cap(i); ++c) {
                if (has(i, c)) {
                    add(i + 1, 0);
                    break;
                }
            }
        }
    }

  private:
    const Pattern& pattern_;
    std::vector<std::size_t> offsets_;
    std::vector<bool> states_;
};

}  // namespace

bool pattern_search(const Pattern& pattern, std::string_view utf8) {
    StateSet first(pattern);
    StateSet second(pattern);
    StateSet* current = &first;
    StateSet* next = &second;
    std::size_t pos = 0;
    current->add(0, 0);
    current->close();
    while (true) {
        if (current->matched() && !pattern.anchored_end) return true;
        if (pos == utf8.size()) return current->matched();
        const char32_t scalar = next_scalar(utf8, pos);
        next->clear();
        for (std::size_t i = 0; i < pattern.item_count; ++i) {
            const PatternItem& item = pattern.items[i];
            if (!item_accepts(item, scalar)) continue;
            const std::uint32_t cap = current->cap(i);
            for (std::uint32_t c = 0; c <= cap; ++c) {
                if (!current->has(i, c)) continue;
                if (item.max == kUnbounded) {
                    next->add(i, std::min(c + 1, cap));
                } else if (c < item.max) {
                    next->add(i, c + 1);
                }
            }
        }
        // Without "^" a match may also begin at the next scalar.
        if (!pattern.anchored_start) next->add(0, 0);
        next->close();
        if (next->empty()) return false;
        std::swap(current, next);
    }
}

}  // namespace kesto::contract::runtime
