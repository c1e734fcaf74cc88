#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/context/o200k.h"

namespace kesto::core {
namespace {

using nlohmann::json;

json corpus() {
    std::ifstream in(std::filesystem::path(KESTO_CORE_TEST_DATA) / "o200k" / "corpus.json");
    std::ostringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

TEST(O200k, CountsAndPiecesMatchTheReferenceEncoder) {
    for (const json& entry : corpus()) {
        const std::string name = entry["name"];
        const std::string text = entry["text"];
        SCOPED_TRACE(name);
        EXPECT_EQ(o200k::count(text), entry["count"].get<std::uint64_t>());
        if (entry.contains("pieces")) {
            std::vector<std::string> pieces;
            for (std::string_view piece : o200k::split(text)) {
                pieces.emplace_back(piece);
            }
            EXPECT_EQ(pieces, entry["pieces"].get<std::vector<std::string>>());
        }
    }
}

TEST(O200k, EmptyAndMalformedText) {
    EXPECT_EQ(o200k::count(""), 0u);
    // A stray byte reads as U+FFFD, the replacement character's own token count.
    EXPECT_EQ(o200k::count("a\xff"), o200k::count("a\xEF\xBF\xBD"));
}

TEST(O200k, HeapMergeEqualsRescanMerge) {
    std::mt19937 random(7);
    const std::vector<std::string> alphabet = {
        "a", "b", "e", "r", "t", "s", "n", "é", "中", "\xF0\x9F\x9A\x80", "+", "0"};
    for (int round = 0; round < 40; ++round) {
        std::string piece;
        const std::size_t length = 100 + random() % 3000;
        // Skewed choices make long frequent-letter stretches as well as rare pairs.
        while (piece.size() < length) {
            const std::size_t pick =
                std::min(random() % alphabet.size(), random() % alphabet.size());
            piece += alphabet[pick];
        }
        SCOPED_TRACE(round);
        EXPECT_EQ(o200k::detail::merge_heap(piece), o200k::detail::merge_quadratic(piece));
    }
}

TEST(O200k, CountsFromManyThreadsAgree) {
    const std::string text = corpus()[0]["text"];
    const std::uint64_t expected = o200k::count(text);
    std::vector<std::uint64_t> seen(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = o200k::count(text); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(seen, std::vector<std::uint64_t>(seen.size(), expected));
}

}  // namespace
}  // namespace kesto::core
