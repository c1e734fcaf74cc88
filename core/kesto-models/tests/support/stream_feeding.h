#pragma once

// Feeding event lines straight into a stream accumulator, and a compact rendering of the deltas
// for expectations: "text:Hi", "reasoning:hm", "usage:{...}".

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kesto-models/error.h"
#include "kesto-models/provider.h"
#include "kesto-models/types.h"
#include "kesto-support/expected.h"

namespace kesto::models {
// Readable failures for the records.
void PrintTo(const ModelToolCall& call, std::ostream* out);
void PrintTo(const ModelResult& result, std::ostream* out);
void PrintTo(const ModelError& error, std::ostream* out);
}  // namespace kesto::models

namespace kesto::models::testing {

std::string render_delta(const ModelStreamDelta& delta);
std::vector<std::string> render_deltas(const std::vector<ModelStreamDelta>& deltas);

struct FedLines {
    std::vector<std::string> deltas;  // rendered
    std::optional<ModelError> error;  // the error that stopped the feeding
};

// Each line of `body` (split at line feeds; a last line without one included) in turn, until the
// first error.
template <class Accumulator>
FedLines feed_body(Accumulator& accumulator, std::string_view body) {
    FedLines out;
    while (!body.empty()) {
        const auto end = body.find('\n');
        const std::string_view line = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        auto deltas = accumulator.process_line_events(line);
        if (!deltas) {
            out.error = deltas.error();
            return out;
        }
        for (const auto& delta : *deltas) out.deltas.push_back(render_delta(delta));
    }
    return out;
}

// One line given to a fresh accumulator: nothing at all, or invalidStream with `error`.
struct LineCase {
    std::string line;
    std::optional<std::string_view> error;
};

template <class Accumulator>
void expect_line_outcomes(const std::vector<LineCase>& cases) {
    for (const auto& c : cases) {
        Accumulator accumulator;
        auto deltas = accumulator.process_line_events(c.line);
        if (c.error) {
            ASSERT_FALSE(deltas) << c.line;
            EXPECT_EQ(deltas.error(), ModelError::invalid_stream(*c.error)) << c.line;
        } else {
            ASSERT_TRUE(deltas) << c.line;
            EXPECT_TRUE(deltas->empty()) << c.line;
        }
    }
}

// The lines fed, and the finishing step's outcome when no line failed.
template <class Finished>
struct FedStream {
    FedLines fed;
    support::Expected<Finished, ModelError> finished = support::unexpected(ModelError::cancelled());
};

// Feeds `body`, then `finish(std::move(accumulator))` unless a line failed.
template <class Accumulator, class Finish>
auto feed_and_finish(Accumulator accumulator, std::string_view body, Finish finish) {
    using Finished = typename std::invoke_result_t<Finish, Accumulator&&>::value_type;
    FedStream<Finished> out;
    out.fed = feed_body(accumulator, body);
    if (!out.fed.error) out.finished = finish(std::move(accumulator));
    return out;
}

}  // namespace kesto::models::testing
