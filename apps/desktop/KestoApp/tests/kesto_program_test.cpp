// The Kesto program as scripts/run starts it: it starts the agent core beside it, reports the
// states on standard error, and stops the core and exits 0 on SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "kesto-support/subprocess.h"

namespace kesto::app {
namespace {

using namespace std::chrono_literals;

TEST(KestoProgramTest, StartsTheCoreAndStopsItOnSigterm) {
    QTemporaryDir home;
    support::SubprocessOptions options;
    options.program = KESTO_APP_BINARY;
    std::vector<std::pair<std::string, std::string>> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        const std::string name = text.substr(0, equals);
        if (name == "HOME" || name == "XDG_CONFIG_HOME" || name == "XDG_DATA_HOME" ||
            name == "KESTO_SESSION_DIR")
            continue;
        environment.emplace_back(name, text.substr(equals + 1));
    }
    environment.emplace_back("HOME", home.path().toStdString());
    environment.emplace_back("KESTO_SESSION_DIR", home.filePath("sessions").toStdString());
    options.environment = environment;
    options.stdin_mode = support::StdioMode::Null;
    options.stdout_mode = support::StdioMode::Null;
    auto process = support::Subprocess::start(options);
    ASSERT_TRUE(process) << process.error().message;

    std::string output;
    std::vector<char> buffer(4096);
    const auto deadline = support::Deadline::after(30s);
    support::CancellationToken token;
    while (output.find("state: Core ready") == std::string::npos) {
        auto count = process->read_stderr(buffer, deadline, token);
        ASSERT_TRUE(count) << output;
        ASSERT_GT(*count, 0u) << output;
        output.append(buffer.data(), *count);
    }
    ASSERT_TRUE(process->kill_process(SIGTERM));
    for (;;) {
        auto count = process->read_stderr(buffer, deadline, token);
        ASSERT_TRUE(count) << output;
        if (*count == 0) break;
        output.append(buffer.data(), *count);
    }
    const auto status = process->wait(deadline, token);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << output;
    EXPECT_NE(output.find("lifecycle: Core process launched pid="), std::string::npos) << output;
    EXPECT_NE(output.find("state: Stopping Core"), std::string::npos) << output;
    EXPECT_NE(output.find("state: Core stopped"), std::string::npos) << output;
}

}  // namespace
}  // namespace kesto::app
