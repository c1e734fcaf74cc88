#include "kesto-session-store/tests/support/mutations.h"

#include <random>

namespace kesto::store::testing {

std::vector<std::string> mutations_of(std::string_view base, std::size_t count,
                                      std::uint64_t seed) {
    static constexpr std::string_view kAlphabet = "{}[]\",:0123456789-.eEtrufalsn \\\n\x80\xff";
    std::mt19937_64 random(seed);
    std::vector<std::string> out;
    out.reserve(count);
    while (out.size() < count) {
        std::string text(base);
        for (std::uint64_t edits = 1 + random() % 4; edits > 0; --edits) {
            if (text.empty()) text.push_back('x');
            const std::size_t at = random() % text.size();
            const char byte = kAlphabet[random() % kAlphabet.size()];
            switch (random() % 3) {
                case 0:
                    text[at] = byte;
                    break;
                case 1:
                    text.erase(at, 1 + random() % 8);
                    break;
                default:
                    text.insert(at, 1, byte);
            }
        }
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace kesto::store::testing
