// Frame codec and record reader, each beside a baseline measured in the same run:
//   decode/<kind>/<size>   nlohmann::json::parse of the frame, our bare parser, the full decode
//   encode/<kind>/<size>   nlohmann::json::dump of the frame's value, RpcMessage::encode
//   record_value/<n>       hand-written at()/get<>() extraction, read::from_json_value
//   record_text/<n>        nlohmann parse + hand-written extraction, read::from_json_text, and
//                          parse_json + read::from_json_value (the path a decoded frame takes)
// After the usual table the program prints each arm's time as a ratio to its group's baseline.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/json_reader.h"
#include "support/ratio_reporter.h"
#include "support/rng.h"

namespace {

using kesto::bench::Rng;
using kesto::protocol::RpcMessage;
using nlohmann::json;

constexpr std::size_t kMaxFrameBytes = 16'777'216;

// ---------------------------------------------------------------------------------------------
// Text that looks like what travels in frames: source files, mostly ASCII, with tabs, quotes and
// backslashes to escape and some lines of non-ASCII UTF-8.

constexpr std::string_view kSourceLines[] = {
    "#include \"kesto-support/expected.h\"",
    "namespace kesto::workspace {",
    "",
    "// Keeps the overlay in step with the editor's unsaved buffers.",
    "class OverlayStore {",
    "public:",
    "    Expected<std::uint64_t, WorkspaceError> apply(const OverlayUpdate& update);",
    "\tstd::size_t count = 0;",
    "    if (path.find('\\\\') != std::string::npos) return fail(\"backslash in \\\"path\\\"\");",
    "    for (const auto& [key, document] : documents_) total += document.content.size();",
    "    // Größe des Puffers in Bytes — nicht ändern, sonst bricht die Übertragung ab.",
    "    auto greeting = u8\"こんにちは、世界\";  // 挨拶の文字列",
    "    log(\"déjà vu: naïve café ✅ in \" + path);",
    "    emit(\"🚀 launched in \" + std::to_string(elapsed_ms) + \" ms\");",
    "\t\treturn std::nullopt;",
    "    std::printf(\"%s\\t%zu\\n\", name.c_str(), size);",
    "    }",
    "};",
    "}  // namespace kesto::workspace",
    "    const std::array<int, 8> table = {1, 1, 2, 3, 5, 8, 13, 21};",
};

constexpr std::string_view kFiller =
    "plain ascii filler that needs no escape and sets the frame to its exact length ";

constexpr std::string_view kUuids[] = {
    "5F0C2E2A-9B1D-4C7E-8A43-0D2B6E1F9C37",
    "A1E4D6B0-3C2F-4E8A-9D71-6B5C0F2E8A14",
    "0D9B7C3E-5A1F-4B2D-8E60-C4A3F1D2B7E9",
};

// Seeded alike in every run: the same frames each time.
constexpr std::uint64_t kSeed = 0x5EED;

std::size_t escaped_size(std::string_view text) {
    return json(std::string(text)).dump().size() - 2;
}

// Appends whole lines to `out` while their escaped size fits in `budget`; returns the size added.
std::size_t append_lines(std::string& out, std::size_t budget, Rng& rng) {
    static const auto costs = [] {
        std::array<std::size_t, std::size(kSourceLines)> c{};
        for (std::size_t i = 0; i < c.size(); ++i)
            c[i] = escaped_size(kSourceLines[i]) + 2;  // "\n"
        return c;
    }();
    std::size_t added = 0;
    for (int misses = 0; misses < 8;) {
        std::size_t i = rng.below(static_cast<std::uint32_t>(std::size(kSourceLines)));
        if (added + costs[i] > budget) {
            ++misses;
            continue;
        }
        out.append(kSourceLines[i]);
        out.push_back('\n');
        added += costs[i];
    }
    return added;
}

void append_filler(std::string& out, std::size_t n) {
    for (; n > 0; n -= std::min(n, kFiller.size()))
        out.append(kFiller.substr(0, std::min(n, kFiller.size())));
}

// Grows `target` (a string inside `frame`) so that the compact frame is exactly `size` bytes.
std::string finish_frame(json& frame, std::string& target, std::size_t size) {
    std::string text = frame.dump();
    if (text.size() > size) {
        throw std::logic_error("frame generator overshot: " + std::to_string(text.size()) + " > " +
                               std::to_string(size));
    }
    append_filler(target, size - text.size());
    text = frame.dump();
    if (text.size() != size) throw std::logic_error("frame generator missed its size");
    return text;
}

std::string source_path(Rng& rng) {
    static constexpr std::string_view kDirs[] = {"core/kesto-workspace",
                                                 "apps/desktop/KestoKit/Editor", "docs/entwürfe",
                                                 "tests/fixtures/日本語"};
    static constexpr std::string_view kExts[] = {".cpp", ".h", ".md", ".json"};
    return std::string(kDirs[rng.below(4)]) + "/file_" + std::to_string(rng.below(100000)) +
           std::string(kExts[rng.below(4)]);
}

// A `workspace/overlay.update` request: the frame is mostly file contents.
std::string overlay_update_frame(std::size_t size) {
    Rng rng(kSeed);
    json frame = {{"jsonrpc", "2.0"},
                  {"id", "shell:42"},
                  {"method", "workspace/overlay.update"},
                  {"params",
                   {{"workspaceId", kUuids[0]},
                    {"generation", 918},
                    {"baseGeneration", 917},
                    {"mode", "delta"},
                    {"upserts", json::array()},
                    {"removes", json::array()}}}};
    json& params = frame["params"];
    json& upserts = params["upserts"];
    json& removes = params["removes"];
    std::size_t used = frame.dump().size();
    constexpr std::size_t kSlack = 64;
    for (std::uint64_t n = 0;; ++n) {
        if (n % 8 == 7) {
            std::string path = source_path(rng);
            std::size_t cost = escaped_size(path) + 3;
            if (used + cost + kSlack > size) break;
            removes.push_back(std::move(path));
            used += cost;
            continue;
        }
        json document = {{"path", source_path(rng)},
                         {"bufferRevision", 3 + n * 7},
                         {"languageId", n % 3 == 0 ? "markdown" : "cpp"},
                         {"content", ""}};
        std::size_t cost = document.dump().size() + 1;
        if (used + cost + kSlack > size) break;
        std::size_t want = 1024 + rng.below(48 * 1024);
        std::size_t room = size - used - cost - kSlack;
        used += cost + append_lines(document["content"].get_ref<std::string&>(),
                                    std::min(want, room), rng);
        upserts.push_back(std::move(document));
        if (want >= room) break;
    }
    if (upserts.empty()) throw std::logic_error("frame too small for one document");
    return finish_frame(frame, upserts.back()["content"].get_ref<std::string&>(), size);
}

// An `agent/event` notification of a tool step: nested target records carrying arrays of
// numbers, and streamed content, about half of the bytes each.
std::string agent_event_frame(std::size_t size) {
    Rng rng(kSeed);
    json frame = {{"jsonrpc", "2.0"},
                  {"method", "agent/event"},
                  {"params",
                   {{"sessionId", kUuids[1]},
                    {"runId", kUuids[2]},
                    {"sequence", 1842},
                    {"timestamp", "2025-03-14T09:26:53.589Z"},
                    {"type", "liveStep"},
                    {"step",
                     {{"id", "tool-7-3"},
                      {"timestamp", "2025-03-14T09:26:53.581Z"},
                      {"kind", "tool"},
                      {"state", "completed"},
                      {"title", "Searching for \"overlay generation\" in core/ — 2 Treffer"},
                      {"modelTurn", 7},
                      {"detail", "rg --json 'overlay\\s+generation' core/\nexit 0"},
                      {"contentDelta", ""},
                      {"elapsedMs", 1234},
                      {"activity",
                       {{"action", "search"},
                        {"targets", json::array()},
                        {"query", "overlay generation"},
                        {"resultCount", 0},
                        {"resultUnit", "matches"}}}}}}}};
    json& step = frame["params"]["step"];
    json& targets = step["activity"]["targets"];
    std::string& content = step["contentDelta"].get_ref<std::string&>();
    std::size_t used = frame.dump().size();
    constexpr std::size_t kSlack = 64;
    for (std::uint32_t n = 0;; ++n) {
        json digest = json::array();
        for (int k = 0; k < 32; ++k) digest.push_back(rng.below(256));
        std::uint32_t start = rng.below(4000) + 1;
        json target = {{"path", source_path(rng)},
                       {"lines", {{"start", start}, {"end", start + rng.below(80)}}},
                       {"side", n % 2 == 0 ? "head" : "base"},
                       {"revision", "9f3c2a1b7e6d5c4b3a29180706f5e4d3c2b1a098"},
                       {"score", 0.5 + rng.below(1000) / 64.0},
                       {"digest", std::move(digest)}};
        std::size_t cost = target.dump().size() + 1;
        if (used + cost + kSlack > size) break;
        targets.push_back(std::move(target));
        used += cost;
        used += append_lines(content, std::min(cost, size - used - kSlack), rng);
    }
    step["activity"]["resultCount"] = targets.size();
    return finish_frame(frame, content, size);
}

enum class FrameKind { OverlayUpdate, AgentEvent };

struct FrameInput {
    std::string text;
    json value;          // what the frame holds, for the baseline's dump
    RpcMessage message;  // the decoded frame, for our encode
};

// Built once, on first use, outside every timed loop.
const FrameInput& frame_input(FrameKind kind, std::size_t size) {
    static std::map<std::pair<FrameKind, std::size_t>, FrameInput> cache;
    auto key = std::pair(kind, size);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    FrameInput input;
    input.text =
        kind == FrameKind::OverlayUpdate ? overlay_update_frame(size) : agent_event_frame(size);
    input.value = json::parse(input.text);
    auto ours = kesto::support::parse_json(input.text);
    if (!ours || *ours != input.value)
        throw std::logic_error("parse_json disagrees with the baseline");
    auto message = RpcMessage::decode(input.text, kMaxFrameBytes);
    if (!message) throw std::logic_error("frame does not decode: " + message.error().display());
    input.message = std::move(*message);
    auto encoded = RpcMessage::encode(input.message);
    if (!encoded || *encoded != input.text)
        throw std::logic_error("frame does not encode back to itself");
    return cache.emplace(key, std::move(input)).first->second;
}

// ---------------------------------------------------------------------------------------------
// A request params record of ten fields, read through the framework and by hand.

enum class SampleMode { Replace, Delta };

struct SampleDocument {
    std::string path;
    std::uint64_t buffer_revision = 0;
    std::optional<std::string> language_id;
    std::string content;

    friend bool operator==(const SampleDocument&, const SampleDocument&) = default;
};

struct SampleParams {
    std::string workspace_id;
    std::string session_id;
    std::uint64_t generation = 0;
    std::optional<std::uint64_t> base_generation;
    SampleMode mode = SampleMode::Replace;
    std::uint32_t limit = 50;
    std::int64_t offset = 0;
    bool include_hidden = false;
    std::vector<SampleDocument> upserts;
    std::vector<std::string> removes;

    friend bool operator==(const SampleParams&, const SampleParams&) = default;
};

}  // namespace

namespace kesto::protocol::read {

template <>
struct EnumTraits<SampleMode> {
    static constexpr std::array<std::string_view, 2> names{"replace", "delta"};
};

template <>
struct RecordTraits<SampleDocument> {
    static constexpr std::string_view name = "SampleDocument";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("path", &SampleDocument::path),
        field("bufferRevision", &SampleDocument::buffer_revision),
        field("languageId", &SampleDocument::language_id),
        field("content", &SampleDocument::content),
    };
};

template <>
struct RecordTraits<SampleParams> {
    static constexpr std::string_view name = "SampleParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &SampleParams::workspace_id),
        field("sessionId", &SampleParams::session_id),
        field("generation", &SampleParams::generation),
        field("baseGeneration", &SampleParams::base_generation),
        field("mode", &SampleParams::mode),
        defaulted("limit", &SampleParams::limit),
        field("offset", &SampleParams::offset),
        defaulted("includeHidden", &SampleParams::include_hidden),
        defaulted("upserts", &SampleParams::upserts),
        defaulted("removes", &SampleParams::removes),
    };
};

}  // namespace kesto::protocol::read

namespace {

json sample_params(std::size_t documents) {
    Rng rng(kSeed);
    json upserts = json::array();
    for (std::size_t n = 0; n < documents; ++n) {
        json document = {{"path", source_path(rng)}, {"bufferRevision", 11 + n}, {"content", ""}};
        if (n % 2 == 0) document["languageId"] = "cpp";
        append_lines(document["content"].get_ref<std::string&>(), 160, rng);
        upserts.push_back(std::move(document));
    }
    json removes = json::array();
    for (std::size_t n = 0; n < documents / 2 + 1; ++n) removes.push_back(source_path(rng));
    return {{"workspaceId", kUuids[0]},
            {"sessionId", kUuids[1]},
            {"generation", 918},
            {"baseGeneration", 917},
            {"mode", "delta"},
            {"limit", 200},
            {"offset", -3},
            {"includeHidden", true},
            {"upserts", std::move(upserts)},
            {"removes", std::move(removes)}};
}

// The baseline: what one would write by hand with at() and get<>(), moving strings out as the
// framework does. It checks types through nlohmann's exceptions but not integer ranges.
SampleParams read_by_hand(json& j) {
    auto take_string = [](json& v) { return std::move(v.get_ref<std::string&>()); };
    SampleParams p;
    p.workspace_id = take_string(j.at("workspaceId"));
    p.session_id = take_string(j.at("sessionId"));
    p.generation = j.at("generation").get<std::uint64_t>();
    if (auto it = j.find("baseGeneration"); it != j.end() && !it->is_null()) {
        p.base_generation = it->get<std::uint64_t>();
    }
    const auto& mode = j.at("mode").get_ref<const std::string&>();
    if (mode == "replace") {
        p.mode = SampleMode::Replace;
    } else if (mode == "delta") {
        p.mode = SampleMode::Delta;
    } else {
        throw std::invalid_argument("unknown mode");
    }
    if (auto it = j.find("limit"); it != j.end()) p.limit = it->get<std::uint32_t>();
    p.offset = j.at("offset").get<std::int64_t>();
    if (auto it = j.find("includeHidden"); it != j.end()) p.include_hidden = it->get<bool>();
    if (auto it = j.find("upserts"); it != j.end()) {
        auto& items = it->get_ref<json::array_t&>();
        p.upserts.reserve(items.size());
        for (auto& item : items) {
            SampleDocument d;
            d.path = take_string(item.at("path"));
            d.buffer_revision = item.at("bufferRevision").get<std::uint64_t>();
            if (auto l = item.find("languageId"); l != item.end() && !l->is_null()) {
                d.language_id = take_string(*l);
            }
            d.content = take_string(item.at("content"));
            p.upserts.push_back(std::move(d));
        }
    }
    if (auto it = j.find("removes"); it != j.end()) {
        auto& items = it->get_ref<json::array_t&>();
        p.removes.reserve(items.size());
        for (auto& item : items) p.removes.push_back(take_string(item));
    }
    return p;
}

struct RecordInput {
    std::string text;
    json value;
};

const RecordInput& record_input(std::size_t documents) {
    static std::map<std::size_t, RecordInput> cache;
    if (auto it = cache.find(documents); it != cache.end()) return it->second;
    RecordInput input{"", sample_params(documents)};
    input.text = input.value.dump();
    json copy = input.value;
    SampleParams by_hand = read_by_hand(copy);
    auto from_value = kesto::protocol::read::from_json_value<SampleParams>(json(input.value));
    auto from_text = kesto::protocol::read::from_json_text<SampleParams>(input.text);
    if (!from_value || !from_text || *from_value != by_hand || *from_text != by_hand) {
        throw std::logic_error("the record readers disagree with the hand-written one");
    }
    return cache.emplace(documents, std::move(input)).first->second;
}

// Readers that consume their value get a fresh copy each iteration; the copies are made in
// batches with the timer stopped, so that neither side pays for them.
template <class Consume>
void run_on_copies(benchmark::State& state, const json& source, Consume consume) {
    constexpr std::size_t kBatch = 256;
    std::vector<json> copies;
    std::size_t next = kBatch;
    for ([[maybe_unused]] auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            copies.assign(kBatch, source);
            next = 0;
            state.ResumeTiming();
        }
        consume(copies[next++]);
    }
}

// ---------------------------------------------------------------------------------------------
// Registration

std::string size_name(std::size_t size) {
    if (size >= (1u << 20)) return std::to_string((size + (1u << 19)) >> 20) + "MiB";
    return std::to_string((size + 512) >> 10) + "KiB";
}

template <class Body>
void add(const std::string& name, benchmark::TimeUnit unit, Body body) {
    benchmark::RegisterBenchmark(name.c_str(), body)->Unit(unit);
}

void register_frame_benchmarks() {
    constexpr std::pair<FrameKind, const char*> kKinds[] = {
        {FrameKind::OverlayUpdate, "overlay_update"}, {FrameKind::AgentEvent, "agent_event"}};
    constexpr std::size_t kSizes[] = {1024, 1024 * 1024, kMaxFrameBytes - 1};
    for (auto [kind, kind_name] : kKinds) {
        for (std::size_t size : kSizes) {
            auto unit = size < 4096 ? benchmark::kMicrosecond : benchmark::kMillisecond;
            std::string decode = "decode/" + std::string(kind_name) + "/" + size_name(size) + "/";
            std::string encode = "encode/" + std::string(kind_name) + "/" + size_name(size) + "/";
            add(decode + "baseline_nlohmann_parse", unit, [=](benchmark::State& state) {
                const auto& in = frame_input(kind, size);
                for ([[maybe_unused]] auto _ : state) {
                    json value = json::parse(in.text);
                    benchmark::DoNotOptimize(value);
                }
                state.SetBytesProcessed(state.iterations() *
                                        static_cast<std::int64_t>(in.text.size()));
            });
            add(decode + "parse_json", unit, [=](benchmark::State& state) {
                const auto& in = frame_input(kind, size);
                for ([[maybe_unused]] auto _ : state) {
                    auto value = kesto::support::parse_json(in.text);
                    benchmark::DoNotOptimize(value);
                }
                state.SetBytesProcessed(state.iterations() *
                                        static_cast<std::int64_t>(in.text.size()));
            });
            add(decode + "rpc_decode", unit, [=](benchmark::State& state) {
                const auto& in = frame_input(kind, size);
                for ([[maybe_unused]] auto _ : state) {
                    auto message = RpcMessage::decode(in.text, kMaxFrameBytes);
                    benchmark::DoNotOptimize(message);
                }
                state.SetBytesProcessed(state.iterations() *
                                        static_cast<std::int64_t>(in.text.size()));
            });
            add(encode + "baseline_nlohmann_dump", unit, [=](benchmark::State& state) {
                const auto& in = frame_input(kind, size);
                for ([[maybe_unused]] auto _ : state) {
                    std::string text = in.value.dump();
                    benchmark::DoNotOptimize(text);
                }
                state.SetBytesProcessed(state.iterations() *
                                        static_cast<std::int64_t>(in.text.size()));
            });
            add(encode + "rpc_encode", unit, [=](benchmark::State& state) {
                const auto& in = frame_input(kind, size);
                for ([[maybe_unused]] auto _ : state) {
                    auto text = RpcMessage::encode(in.message);
                    benchmark::DoNotOptimize(text);
                }
                state.SetBytesProcessed(state.iterations() *
                                        static_cast<std::int64_t>(in.text.size()));
            });
        }
    }
}

void register_record_benchmarks() {
    namespace read = kesto::protocol::read;
    for (std::size_t documents : {4, 256}) {
        std::string value_group = "record_value/" + std::to_string(documents) + "docs/";
        std::string text_group = "record_text/" + std::to_string(documents) + "docs/";
        auto bytes = [documents](benchmark::State& state) {
            state.SetBytesProcessed(state.iterations() *
                                    static_cast<std::int64_t>(record_input(documents).text.size()));
        };
        add(value_group + "baseline_at_get", benchmark::kMicrosecond, [=](benchmark::State& state) {
            run_on_copies(state, record_input(documents).value, [](json& v) {
                SampleParams p = read_by_hand(v);
                benchmark::DoNotOptimize(p);
            });
            bytes(state);
        });
        add(value_group + "from_json_value", benchmark::kMicrosecond, [=](benchmark::State& state) {
            run_on_copies(state, record_input(documents).value, [](json& v) {
                auto p = read::from_json_value<SampleParams>(std::move(v));
                benchmark::DoNotOptimize(p);
            });
            bytes(state);
        });
        add(text_group + "baseline_parse_at_get", benchmark::kMicrosecond,
            [=](benchmark::State& state) {
                const auto& text = record_input(documents).text;
                for ([[maybe_unused]] auto _ : state) {
                    json v = json::parse(text);
                    SampleParams p = read_by_hand(v);
                    benchmark::DoNotOptimize(p);
                }
                bytes(state);
            });
        add(text_group + "from_json_text", benchmark::kMicrosecond, [=](benchmark::State& state) {
            const auto& text = record_input(documents).text;
            for ([[maybe_unused]] auto _ : state) {
                auto p = read::from_json_text<SampleParams>(text);
                benchmark::DoNotOptimize(p);
            }
            bytes(state);
        });
        add(text_group + "parse_json+from_json_value", benchmark::kMicrosecond,
            [=](benchmark::State& state) {
                const auto& text = record_input(documents).text;
                for ([[maybe_unused]] auto _ : state) {
                    auto v = kesto::support::parse_json(text);
                    auto p = read::from_json_value<SampleParams>(std::move(*v));
                    benchmark::DoNotOptimize(p);
                }
                bytes(state);
            });
    }
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        register_frame_benchmarks();
        register_record_benchmarks();
        return true;
    });
}
