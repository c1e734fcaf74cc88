#include "kesto-protocol/record_writing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

// Small records that use each writing option once.
namespace fixture {

struct Range {
    std::uint32_t start = 0;
    std::optional<std::uint32_t> end;
};
struct Note {
    std::string text;
    std::optional<std::string> author;  // left out when absent
    std::optional<std::string> parent;  // null when absent
    std::vector<std::string> tags;      // left out when empty
    std::vector<std::string> links;     // [] when empty
    Range range;                        // its fields stand in the note's
    std::array<std::uint8_t, 32> digest{};
};
struct Ping {
    std::uint64_t at = 0;
};
struct Pong {
    bool late = false;
};
using Signal = std::variant<Ping, Pong>;

}  // namespace fixture

namespace kesto::protocol::read {

template <>
struct RecordTraits<fixture::Range> {
    using R = fixture::Range;
    static constexpr std::string_view name = "Range";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("start", &R::start), field("end", &R::end).null_when_absent()};
};
template <>
struct RecordTraits<fixture::Note> {
    using R = fixture::Note;
    static constexpr std::string_view name = "Note";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple_cat(
        std::tuple{field("text", &R::text), field("author", &R::author),
                   field("parent", &R::parent).null_when_absent(),
                   defaulted("tags", &R::tags).omit_when_empty(), defaulted("links", &R::links)},
        flatten(&R::range), std::tuple{field("digest", &R::digest)});
};
template <>
struct RecordTraits<fixture::Ping> {
    static constexpr std::string_view name = "variant Signal::Ping";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("at", &fixture::Ping::at)};
};
template <>
struct RecordTraits<fixture::Pong> {
    static constexpr std::string_view name = "variant Signal::Pong";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("late", &fixture::Pong::late)};
};
template <>
struct TaggedTraits<fixture::Signal> {
    static constexpr std::string_view name = "Signal";
    static constexpr std::string_view tag = "type";
    static constexpr auto names = std::to_array<std::string_view>({"ping", "pong"});
};

}  // namespace kesto::protocol::read

namespace kesto::protocol {
namespace {

std::string zeros_digest() {
    std::string out = "[";
    for (int i = 0; i < 32; ++i) out += i ? ",0" : "0";
    return out + "]";
}

TEST(RecordWriting, OmissionOptionsInBothForms) {
    fixture::Note note{"t", std::nullopt, std::nullopt, {}, {}, {3, std::nullopt}, {}};
    EXPECT_EQ(write::to_direct(note), R"({"text":"t","parent":null,"links":[],"start":3,)"
                                      R"("end":null,"digest":)" +
                                          zeros_digest() + "}");
    EXPECT_EQ(write::to_value(note).dump(), R"({"digest":)" + zeros_digest() +
                                                R"(,"end":null,"links":[],"parent":null,)"
                                                R"("start":3,"text":"t"})");
    note.author = "a";
    note.parent = "p";
    note.tags = {""};
    note.range.end = 4;
    EXPECT_EQ(write::to_direct(note),
              R"({"text":"t","author":"a","parent":"p","tags":[""],"links":[],"start":3,)"
              R"("end":4,"digest":)" +
                  zeros_digest() + "}");
}

TEST(RecordWriting, TaggedRecordsWriteTheirTagFirst) {
    EXPECT_EQ(write::to_direct(fixture::Signal{fixture::Ping{7}}), R"({"type":"ping","at":7})");
    EXPECT_EQ(write::to_direct(fixture::Signal{fixture::Pong{true}}),
              R"({"type":"pong","late":true})");
    // The value form's keys come out in byte order, the tag among them.
    EXPECT_EQ(write::to_value(fixture::Signal{fixture::Ping{7}}).dump(),
              R"({"at":7,"type":"ping"})");
}

TEST(RecordWriting, StringsAreEscapedAsStandardJson) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"\"\\", R"("\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/\x7f", "\"/\x7f\""},
        {"a\"bc\nd\x01"
         "ef",
         R"("a\"bc\nd\u0001ef")"},
        {"é中😀", "\"é中😀\""},
        // Bytes that are not UTF-8 are written as U+FFFD, so the text always reads back.
        {"a\xff", "\"a\xef\xbf\xbd\""},
    };
    for (const Case& c : cases) {
        std::string out;
        write::append_string(out, c.text);
        EXPECT_EQ(out, c.written) << c.text;
    }
}

TEST(RecordWriting, UntypedValuesAppendCompactText) {
    struct Case {
        nlohmann::json value;
        std::string written;
    };
    const Case cases[] = {
        {nullptr, "null"},
        {true, "true"},
        {false, "false"},
        {0, "0"},
        {-1, "-1"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {1e300, "1e+300"},
        {2.0, "2.0"},
        {nlohmann::json::parse(R"({"b":[1,2.5,null,"x\u0001"],"a":{}})"),
         R"({"a":{},"b":[1,2.5,null,"x\u0001"]})"},
    };
    for (const Case& c : cases) {
        // Appended after what the buffer already holds, never in its place.
        std::string out = "[";
        write::append_json(out, c.value);
        EXPECT_EQ(out, "[" + c.written) << c.written;
    }
}

}  // namespace
}  // namespace kesto::protocol
