#pragma once

// Seeded mutations of valid samples for the bounded fuzz tests of the readers of outside input:
// one to four edits per sample (a byte changed, a run erased, a fragment inserted, a line
// repeated, the text cut short). Fragments chosen for the format make the edits land on
// structure rather than only on letters.

#include <algorithm>
#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::support::testing {

inline std::string mutate_bytes(std::string body, std::mt19937_64& rng,
                                std::span<const char* const> fragments) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits && !body.empty(); ++i) {
        const std::size_t at = rng() % body.size();
        switch (rng() % 5) {
            case 0:
                body[at] = static_cast<char>(rng());
                break;
            case 1:
                body.erase(at, rng() % 16);
                break;
            case 2:
                if (!fragments.empty()) body.insert(at, fragments[rng() % fragments.size()]);
                break;
            case 3: {
                // Repeat a line.
                const std::size_t start = body.rfind('\n', at);
                const std::size_t from = start == std::string::npos ? 0 : start + 1;
                const std::size_t end = body.find('\n', at);
                body.insert(from,
                            body.substr(from, end == std::string::npos ? end : end - from + 1));
                break;
            }
            default:
                body.resize(at);
                break;
        }
    }
    return body;
}

// `text` cut at random offsets into pieces, as a reader may receive it.
inline std::vector<std::string_view> random_pieces(std::string_view text, std::mt19937_64& rng,
                                                   std::size_t max_piece = 64) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const std::size_t n =
            std::min(text.size(), 1 + static_cast<std::size_t>(rng() % max_piece));
        pieces.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return pieces;
}

}  // namespace kesto::support::testing
