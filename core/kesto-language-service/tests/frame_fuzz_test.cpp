// Bounded fuzzing of what a language server writes to us: framed messages with damaged headers,
// lengths and bodies, read by the frame guard alone and by the client's protocol loop over real
// pipes. Nothing crashes or throws, the guard's verdict does not depend on how the bytes are cut,
// and the loop hands the handlers only well-formed messages and always ends with an error.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-language-service/client.h"
#include "kesto-language-service/frame_limit_reader.h"
#include "kesto-support/posix.h"
#include "kesto-support/testing/byte_mutations.h"

namespace kesto::lsp {
namespace {

using nlohmann::json;

const char* const kFragments[] = {
    "\r\n",
    "\r\n\r\n",
    "\n",
    "Content-Length: ",
    "content-length: 0\r\n",
    "Content-Length: 8388609\r\n",
    "Content-Length: 18446744073709551616\r\n",
    "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\n",
    ": ",
    "+",
    "-1",
    "99",
    "\xff",
    "\xc3",
    "{",
    "}",
    "\"id\":",
    "\"method\":",
    "null",
    "\\ud800",
};

std::string sample_stream() {
    const json messages[] = {
        {{"jsonrpc", "2.0"},
         {"method", "textDocument/publishDiagnostics"},
         {"params", {{"uri", "file:///a.cpp"}, {"diagnostics", json::array()}}}},
        {{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"capabilities", json::object()}}}},
        {{"jsonrpc", "2.0"},
         {"id", "w1"},
         {"method", "workspace/configuration"},
         {"params", {{"items", json::array({{{"section", "clangd"}}})}}}},
        {{"jsonrpc", "2.0"},
         {"method", "$/progress"},
         {"params", {{"token", 1}, {"value", "\u00e9"}}}},
    };
    std::string stream;
    for (const json& message : messages) stream += frame_message(message);
    return stream;
}

// The guard over the stream in the given pieces: whether it let everything through.
bool guard_passes(const std::vector<std::string_view>& pieces) {
    std::size_t next = 0;
    FrameLimitReader reader([&](std::span<char> buffer) -> support::Expected<std::size_t, IoError> {
        if (next == pieces.size()) return std::size_t{0};
        const std::string_view piece = pieces[next++];
        std::copy(piece.begin(), piece.end(), buffer.begin());
        return piece.size();
    });
    std::string out;
    for (;;) {
        auto got = reader.read(out, 4096);
        if (!got) return false;
        if (*got == 0) return true;
    }
}

class FuzzRecordingHandler final : public ServerMessageHandler {
  public:
    ServerRequestAnswer on_request(const std::string& method, json params) override {
        seen.push_back({method, std::move(params)});
        return ServerRequestAnswer::ok(json::array());
    }
    support::Expected<void, ClientError> on_notification(const std::string& method,
                                                         json params) override {
        seen.push_back({method, std::move(params)});
        return {};
    }
    std::vector<std::pair<std::string, json>> seen;
};

struct LoopRun {
    ClientError ended;
    std::vector<std::pair<std::string, json>> seen;
};

// The protocol loop reading `stream` from a pipe until it ends; what the loop writes back is
// drained on a thread of its own. The stream fits the pipe, so it is written whole up front and
// the loop may stop reading at any point.
LoopRun run_loop(const std::string& stream) {
    int output[2];
    int input[2];
    EXPECT_EQ(::pipe(output), 0);
    EXPECT_EQ(::pipe(input), 0);
    support::UniqueFd output_read(output[0]);
    support::UniqueFd input_read(input[0]);
    EXPECT_LT(stream.size(), 60000u);
    EXPECT_EQ(support::write_all(output[1], stream), 0);
    ::close(output[1]);
    std::thread drain([fd = input_read.get()] {
        std::array<char, 4096> buffer;
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
    });
    FuzzRecordingHandler handler;
    auto queue = OutgoingQueue::create();
    ClientError ended = run_main_loop(std::move(output_read), support::UniqueFd(input[1]), queue,
                                      handler, support::CancellationToken());
    drain.join();
    return {std::move(ended), std::move(handler.seen)};
}

TEST(FrameFuzzTest, AWellFormedStreamReachesTheHandlersAndEndsAtItsEnd) {
    const LoopRun run = run_loop(sample_stream());
    ASSERT_EQ(run.seen.size(), 3u);
    EXPECT_EQ(run.seen[0].first, "textDocument/publishDiagnostics");
    EXPECT_EQ(run.seen[1].first, "workspace/configuration");
    EXPECT_EQ(run.seen[2].first, "$/progress");
    EXPECT_EQ(run.ended.kind, ClientError::Kind::Io);
    EXPECT_EQ(run.ended.io_kind, IoKind::UnexpectedEof);
}

TEST(FrameFuzzTest, DamagedStreamsAreReadOrRefusedWithoutHarm) {
    std::mt19937_64 rng(0x6c7370);
    const std::string seed = sample_stream();
    ASSERT_TRUE(guard_passes({seed}));
    for (int round = 0; round < 800; ++round) {
        const std::string stream = support::testing::mutate_bytes(seed, rng, kFragments);
        const bool whole = guard_passes({stream});
        EXPECT_EQ(guard_passes(support::testing::random_pieces(stream, rng, 32)), whole) << stream;
        LoopRun run;
        ASSERT_NO_THROW(run = run_loop(stream)) << stream;
        // Only messages with a method reach the handlers, and never more than were framed.
        EXPECT_LE(run.seen.size(), 1 + std::count(stream.begin(), stream.end(), '{')) << stream;
        for (const auto& [method, params] : run.seen) (void)params.dump();
        EXPECT_FALSE(run.ended.message.empty());
        if (!whole) {
            EXPECT_FALSE(run.ended.kind == ClientError::Kind::Io &&
                         run.ended.io_kind == IoKind::UnexpectedEof)
                << "a stream the guard refuses must not read to its end\n"
                << stream;
        }
    }
}

}  // namespace
}  // namespace kesto::lsp
