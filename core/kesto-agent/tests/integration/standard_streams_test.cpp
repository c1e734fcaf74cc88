// What the agent does to the standard streams it is given, seen from the test's own ends of them.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent_driver.h"
#include "kesto-support/posix.h"

namespace kesto::agent::testing {
namespace {

constexpr std::string_view kParseErrorLine =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":"unknown","jsonrpc":"2.0"})";

// Reads `fd` until its end (or 10 seconds).
std::string read_to_end(int fd) {
    std::string seen;
    read_until(fd, seen, std::string_view("\0never", 6));
    return seen;
}

TEST(StandardStreams, AReadErrorOnStandardInputEndsServingAsEndOfInputDoes) {
    // A directory reads with EISDIR every time: one answer, then the ordinary stop.
    support::UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    support::UniqueFd out_read(out[0]);
    support::UniqueFd out_write(out[1]);
    support::UniqueFd err_read(err[0]);
    support::UniqueFd err_write(err[1]);

    AgentOnDescriptors agent({directory.get(), out_write.get(), err_write.get()});
    out_write.reset();
    err_write.reset();

    const auto status = agent.wait();
    ASSERT_TRUE(status) << "the agent kept running after the read error";
    EXPECT_EQ(*status, support::ExitStatus::exited(0));
    EXPECT_EQ(read_to_end(out_read.get()), std::string(kParseErrorLine) + "\n");
    const std::string log = read_to_end(err_read.get());
    EXPECT_NE(log.find("protocol frame rejected"), std::string::npos) << log;
    EXPECT_NE(log.find("input read failed"), std::string::npos) << log;
    EXPECT_NE(log.find("Is a directory"), std::string::npos) << log;
    EXPECT_NE(log.find("kesto-agent stopped cleanly"), std::string::npos) << log;
}

// The agent's standard streams and the test's ends of them. The test keeps the agent's own ends
// open too: their open file descriptions are the ones a shell would share with the agent.
struct Streams {
    bool terminal = false;
    support::UniqueFd agent_input;
    support::UniqueFd agent_output;  // standard output and standard error
    support::UniqueFd typing;        // the test writes the agent's input here
    support::UniqueFd reading;       // and reads its output here
};

Streams terminal_streams() {
    Streams streams;
    int master = -1;
    int slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    streams.terminal = true;
    streams.agent_input = support::UniqueFd(::dup(slave));
    streams.agent_output = support::UniqueFd(slave);
    streams.typing = support::UniqueFd(master);
    streams.reading = support::UniqueFd(::dup(master));
    return streams;
}

Streams pipe_streams() {
    Streams streams;
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    streams.agent_input = support::UniqueFd(in[0]);
    streams.typing = support::UniqueFd(in[1]);
    streams.agent_output = support::UniqueFd(out[1]);
    streams.reading = support::UniqueFd(out[0]);
    return streams;
}

TEST(StandardStreams, TheSharedDescriptionsKeepTheirFlagsWhileServingAndAfterAnyEnd) {
    struct Case {
        const char* name;
        Streams (*streams)();
        bool interrupt;  // Ctrl-C; otherwise the end of input
        support::ExitStatus status;
    };
    const Case cases[] = {
        {"terminal, Ctrl-C", terminal_streams, true, support::ExitStatus::signaled(SIGINT)},
        {"terminal, Ctrl-D", terminal_streams, false, support::ExitStatus::exited(0)},
        {"pipes, interrupt", pipe_streams, true, support::ExitStatus::signaled(SIGINT)},
        {"pipes, end of input", pipe_streams, false, support::ExitStatus::exited(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Streams streams = c.streams();
        ASSERT_TRUE(streams.agent_input && streams.agent_output && streams.typing &&
                    streams.reading);
        const int input_flags = ::fcntl(streams.agent_input.get(), F_GETFL);
        const int output_flags = ::fcntl(streams.agent_output.get(), F_GETFL);
        ASSERT_EQ(output_flags & O_NONBLOCK, 0);

        AgentOnDescriptors agent({streams.agent_input.get(), streams.agent_output.get(),
                                  streams.agent_output.get(), streams.terminal});
        // Once an answer is out, the writer is surely running.
        ASSERT_EQ(support::write_all(streams.typing.get(), "garbage\n"), 0);
        std::string seen;
        ASSERT_TRUE(read_until(streams.reading.get(), seen, "Parse error")) << seen;
        EXPECT_EQ(::fcntl(streams.agent_output.get(), F_GETFL), output_flags);

        if (c.interrupt) {
            if (streams.terminal) {
                ASSERT_EQ(support::write_all(streams.typing.get(), "\x03"), 0);
            } else {
                ASSERT_EQ(::kill(agent.pid(), SIGINT), 0);
            }
        } else if (streams.terminal) {
            ASSERT_EQ(support::write_all(streams.typing.get(), "\x04"), 0);
        } else {
            streams.typing.reset();
        }
        // Standard error goes to the same place; drained so that the agent is never held by it.
        if (!c.interrupt) {
            EXPECT_TRUE(read_until(streams.reading.get(), seen, "kesto-agent stopped cleanly"))
                << seen;
        }
        EXPECT_EQ(agent.wait(), c.status);
        EXPECT_EQ(::fcntl(streams.agent_output.get(), F_GETFL), output_flags);
        EXPECT_EQ(::fcntl(streams.agent_input.get(), F_GETFL), input_flags);
    }
}

}  // namespace
}  // namespace kesto::agent::testing
