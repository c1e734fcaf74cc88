#include <poll.h>
#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_driver.h"
#include "kesto-support/posix.h"
#include "kesto-workspace/tests/support/git_repository.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::agent::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using workspace::testing::TempFolder;

std::string hostile_repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out.append(piece);
    return out;
}

TEST(HostileIgnoreRulesThroughTheAgent, FileSearchAnswersAtOnceAndStillAppliesTheRules) {
    const std::string twelve = hostile_repeat("*a", 12);
    struct Case {
        std::string rules_file;  // ".gitignore" makes the folder a repository
        std::string rule;
    };
    const std::vector<Case> cases = {
        {".ignore", twelve + "*b"},
        {".gitignore", twelve + "*b"},
        {".ignore", hostile_repeat("*[a]", 12) + "*[!a]"},
        {".ignore", hostile_repeat("*a?", 12) + "*b"},
        {".gitignore", "**/" + twelve + "*b"},
    };
    // Every rule leaves the names of "a"s alone and ignores those ending in "b".
    const std::string a40(40, 'a');
    const std::string a255(255, 'a');
    const std::vector<std::string> kept = {a40, a255};  // sorted
    TempFolder folder;
    AgentDriver agent;
    agent.handshake();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string id = "w" + std::to_string(i);
        const fs::path root = folder.path() / id;
        fs::create_directories(root);
        if (c.rules_file == ".gitignore") {
            workspace::testing::init_repository(root, {{".gitignore", c.rule + "\n"}});
        } else {
            folder.write(id + "/" + c.rules_file, c.rule + "\n");
        }
        for (const std::string& name :
             {a40, a255, std::string(39, 'a') + "b", std::string(254, 'a') + "b"}) {
            folder.write(id + "/" + name, "");
        }
        const json opened =
            agent.request("o" + id, "workspace/open", workspace_open_params(root, id));
        ASSERT_TRUE(opened.contains("result")) << opened.dump();

        // The old matcher took minutes on each of these; the driver gives up after seconds.
        const json found = agent.request(
            "f" + id, "workspace/file.search",
            {{"workspaceId", id}, {"query", "aaaa"}, {"limit", 100}, {"includeHidden", true}});
        ASSERT_TRUE(found.contains("result")) << c.rule << ": " << found.dump();
        std::vector<std::string> paths;
        for (const auto& match : found["result"]["matches"]) paths.push_back(match["path"]);
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, kept) << c.rule;
    }
}

// Tells when something opens a file of one folder, so that a test knows a walk has reached the
// folder: the walk opens the folder's ignore file before it looks at any entry.
class HostileIgnoreFileOpens {
  public:
    explicit HostileIgnoreFileOpens(const fs::path& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_TRUE(fd_);
        EXPECT_GE(::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN), 0);
    }

    // Forgets the opens seen so far.
    void drain() {
        std::string ignored;
        while (read_events(ignored)) {
        }
    }

    bool wait_for(std::string_view name, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::string names;
            while (read_events(names)) {
            }
            if (names.find(std::string(name) + '\n') != std::string::npos) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{fd_.get(), POLLIN, 0};
            (void)::poll(&ready, 1, static_cast<int>(left.count()));
        }
    }

  private:
    // Appends the names of the events waiting, one a line; false when none was waiting.
    bool read_events(std::string& names) {
        alignas(inotify_event) char buffer[4096];
        const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
        if (got <= 0) return false;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0) names.append(event->name).push_back('\n');
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        return true;
    }

    support::UniqueFd fd_;
};

TEST(HostileIgnoreRulesThroughTheAgent, ASearchCancelledMidWalkEndsPromptly) {
    // Many rules that every name is weighed against before the first one ignores it: the walk
    // takes minutes, and none of its entries reaches the search itself.
    TempFolder folder;
    std::string rules = "f*\n";
    for (int i = 0; i < 200'000; ++i) rules += "*q" + std::to_string(i) + "*\n";
    folder.write(".ignore", rules);
    const std::string tail(200, 'x');  // every rule reads the whole name
    for (int i = 0; i < 5'000; ++i) folder.write("f" + std::to_string(10'000 + i) + tail, "");
    AgentDriver agent;
    agent.handshake();
    const json opened = agent.request("o1", "workspace/open", workspace_open_params(folder.path()));
    ASSERT_TRUE(opened.contains("result")) << opened.dump();

    const std::vector<std::pair<std::string, json>> searches = {
        {"workspace/file.search",
         {{"workspaceId", "w1"}, {"query", "f1"}, {"limit", 10}, {"includeHidden", true}}},
        {"workspace/content.search",
         {{"workspaceId", "w1"}, {"query", "needle"}, {"limit", 10}, {"includeHidden", true}}},
    };
    HostileIgnoreFileOpens opens(folder.path());
    for (std::size_t i = 0; i < searches.size(); ++i) {
        const auto& [method, params] = searches[i];
        const std::string id = "s" + std::to_string(i);
        opens.drain();
        agent.write_line(
            json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
        ASSERT_TRUE(opens.wait_for(".ignore", std::chrono::seconds(10))) << method;
        agent.write_line(
            json{{"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", {{"id", id}}}}
                .dump());
        json reply;
        do {
            reply = agent.read_frame();
        } while (!reply.is_null() && (reply.value("id", json()) != id || reply.contains("method")));
        ASSERT_FALSE(reply.is_null()) << method << " gave no answer after its cancellation";
        EXPECT_EQ(reply["error"]["code"], -32006) << reply.dump();
    }
}

}  // namespace
}  // namespace kesto::agent::testing
