// A language server's recorded output through the frame guard and the frame split, each body
// parsed, beside a plain parse of the same JSON bodies with the same parser, in the same run.
//
//   Stream/baseline_parse   support::parse_json of every body, already cut out
//   Stream/guarded_decode   FrameLimitReader over the recorded bytes in 64 KiB reads, the header
//                           block split at its blank line, Content-Length read, body parsed
//
// The stream mixes small diagnostics notifications with answers of 1 to 8 MiB. The ratio should
// stay at or below 1.2.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kesto-language-service/frame_limit_reader.h"
#include "kesto-support/json_reader.h"
#include "support/ratio_reporter.h"

namespace {

using nlohmann::json;

constexpr std::size_t kRead = 65'536;

// A symbol answer of about `bytes` bytes.
std::string answer(std::size_t bytes, int id) {
    json symbols = json::array();
    std::string dumped;
    for (int i = 0; dumped.size() < bytes; ++i) {
        symbols.push_back(
            {{"name", "symbol_" + std::to_string(i)},
             {"kind", 12},
             {"location",
              {{"uri", "file:///project/src/module_" + std::to_string(i % 97) + ".rs"},
               {"range",
                {{"start", {{"line", i}, {"character", 4}}},
                 {"end", {{"line", i}, {"character", 20}}}}}}}});
        if (i % 256 == 0) dumped = symbols.dump();
    }
    return json({{"jsonrpc", "2.0"}, {"id", id}, {"result", symbols}}).dump();
}

std::string notification(int i) {
    return json({{"jsonrpc", "2.0"},
                 {"method", "textDocument/publishDiagnostics"},
                 {"params",
                  {{"uri", "file:///project/src/lib_" + std::to_string(i) + ".rs"},
                   {"diagnostics",
                    {{{"message", "unused variable"},
                      {"severity", 2},
                      {"range",
                       {{"start", {{"line", i}, {"character", 1}}},
                        {"end", {{"line", i}, {"character", 5}}}}}}}}}}})
        .dump();
}

struct Recorded {
    std::vector<std::string> bodies;
    std::string stream;
    std::size_t bytes = 0;
};

const Recorded& recorded() {
    static const Recorded value = [] {
        Recorded r;
        int id = 0;
        for (const std::size_t mib : {1, 2, 4, 8}) {
            for (int i = 0; i < 200; ++i) r.bodies.push_back(notification(i));
            r.bodies.push_back(answer(mib * 1'048'576 - 65'536, ++id));
        }
        for (const auto& body : r.bodies) {
            r.stream += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        r.bytes = r.stream.size();
        return r;
    }();
    return value;
}

void baseline_parse(benchmark::State& state) {
    const auto& r = recorded();
    for (auto _ : state) {
        for (const auto& body : r.bodies) {
            auto parsed = kesto::support::parse_json(body);
            benchmark::DoNotOptimize(parsed);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.bytes));
}

void guarded_decode(benchmark::State& state) {
    const auto& r = recorded();
    for (auto _ : state) {
        std::size_t offset = 0;
        kesto::lsp::FrameLimitReader reader(
            [&](std::span<char> out) -> kesto::support::Expected<std::size_t, kesto::lsp::IoError> {
                const std::size_t n = std::min(out.size(), r.stream.size() - offset);
                std::memcpy(out.data(), r.stream.data() + offset, n);
                offset += n;
                return n;
            });
        std::string buffer;
        std::size_t frames = 0;
        while (true) {
            auto got = reader.read(buffer, kRead);
            if (!got || *got == 0) break;
            std::size_t at = 0;
            while (true) {
                const std::size_t end = buffer.find("\r\n\r\n", at);
                if (end == std::string::npos) break;
                const std::string_view header(buffer.data() + at, end - at);
                std::size_t length = 0;
                const auto value = header.substr(header.find(": ") + 2);
                std::from_chars(value.data(), value.data() + value.size(), length);
                if (buffer.size() - (end + 4) < length) break;
                auto parsed =
                    kesto::support::parse_json(std::string_view(buffer.data() + end + 4, length));
                benchmark::DoNotOptimize(parsed);
                ++frames;
                at = end + 4 + length;
            }
            buffer.erase(0, at);
        }
        if (frames != r.bodies.size()) state.SkipWithError("frames lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.bytes));
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        benchmark::RegisterBenchmark("Stream/baseline_parse", baseline_parse)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Stream/guarded_decode", guarded_decode)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        return true;
    });
}
