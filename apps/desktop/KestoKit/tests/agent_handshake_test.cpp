#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "Agent/AgentHandshake.h"
#include "Agent/AgentProcess.h"

namespace kesto {
namespace {

using nlohmann::json;

json validResult() {
    std::ifstream file(KESTO_KIT_TEST_SUPPORT "/initialize_result.json");
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str());
}

// Applies [pointer, value] pairs; a null value removes the member.
json patched(std::vector<std::pair<std::string, json>> changes) {
    json result = validResult();
    for (auto& [pointer, value] : changes) {
        const json::json_pointer at(pointer);
        if (value.is_null()) {
            result[at.parent_pointer()].erase(at.back());
        } else {
            result[at] = std::move(value);
        }
    }
    return result;
}

std::string failure(const json& result) {
    auto checked = AgentHandshake::checkResult(result);
    return checked ? "" : checked.error().message;
}

TEST(AgentHandshakeTest, TheRealCoresResultPassesWithItsRegistry) {
    auto registry = AgentHandshake::checkResult(validResult());
    ASSERT_TRUE(registry) << registry.error().message;
    EXPECT_EQ(*registry, SemanticServerCatalog::builtIn());
}

TEST(AgentHandshakeTest, EachRequirementFailsWithItsMessage) {
    const std::string registry = "The embedded Core returned an invalid language-server registry.";
    const std::string descriptor =
        "The embedded Core returned an invalid language-server descriptor.";
    const std::string language =
        "The embedded Core returned an invalid language-server language ID.";
    const std::string semantic = "The embedded Core does not support safe semantic navigation.";
    const json server = {{"id", "extra"},
                         {"displayName", "Extra"},
                         {"languageIds", {"extra"}},
                         {"managedInstallSupported", false}};
    json many = json::array();
    for (int i = 0; i < 33; ++i) {
        many.push_back({{"id", "s" + std::to_string(i)},
                        {"displayName", "S"},
                        {"languageIds", {"l" + std::to_string(i)}},
                        {"managedInstallSupported", false}});
    }
    struct Case {
        std::vector<std::pair<std::string, json>> changes;
        std::string message;  // empty: passes
    };
    const std::vector<Case> cases = {
        {{{"/protocolVersion", 40}}, "The embedded Core uses an incompatible protocol version."},
        {{{"/protocolVersion", nullptr}},
         "The embedded Core uses an incompatible protocol version."},
        {{{"/capabilities", nullptr}},
         "The embedded Core does not support code reference resolution."},
        {{{"/capabilities/plainTextResults", false}},
         "The embedded Core does not support plain-text results."},
        {{{"/capabilities/exploration/recursive", nullptr}},
         "The embedded Core does not support bounded read-only exploration."},
        {{{"/capabilities/exploration/maxConcurrent", 8.0}}, ""},
        {{{"/capabilities/queryRevision/truncatesSuffix", "true"}},
         "The embedded Core does not support append-only query revision."},
        {{{"/capabilities/runContinuation/latestRunRuntimeNoticeOnly", nullptr},
          {"/capabilities/runContinuation/latestRuntimeNoticeOnly", true}},
         "The embedded Core does not support recoverable run continuation."},
        {{{"/capabilities/answerPreferences/verbosity",
           {"concise", "balanced", "detailed", "epic"}}},
         ""},
        {{{"/capabilities/answerPreferences/verbosity", {"concise", "detailed"}}},
         "The embedded Core does not support the required answer preferences."},
        {{{"/capabilities/workspaceAgentAccess/mutationCapabilities",
           {"deleteFile", "createFile", "replaceText", "createFile"}}},
         ""},
        {{{"/capabilities/workspaceAgentAccess/mutationCapabilities",
           {"deleteFile", "createFile", "replaceText", "moveFile"}}},
         "The embedded Core does not support run-scoped workspace text mutation."},
        {{{"/capabilities/sessionStore/storageVersion", 11}},
         "The embedded Core uses an incompatible session storage contract."},
        {{{"/capabilities/imageInput/maximumTotalBytes", 10485761}},
         "The embedded Core does not support the required image-input contract."},
        {{{"/capabilities/modelApiTypes", {"openai", "anthropic"}}},
         "The embedded Core does not support the configured model API types."},
        {{{"/capabilities/modelAuthenticationModes", {"apiKey"}}},
         "The embedded Core does not support the configured model authentication modes."},
        {{{"/capabilities/builtInModelProviders/orvanel", nullptr}},
         "The embedded Core does not support the built-in Orvanel model provider."},
        {{{"/capabilities/workspaceFileSearch/maxResults", 99}},
         "The embedded Core does not support cancellable workspace file search."},
        {{{"/capabilities/workspaceFileSearch/maxResults", 5000}}, ""},
        {{{"/capabilities/workspaceContentSearch/maxResults", 999}},
         "The embedded Core does not support cancellable workspace content search."},
        {{{"/capabilities/semanticNavigation/readingLanguages", {"swift", "rust"}}}, semantic},
        {{{"/capabilities/semanticNavigation/languages", {"c"}}}, semantic},
        {{{"/capabilities/semanticNavigation/servers", nullptr}}, registry},
        {{{"/capabilities/semanticNavigation/servers", json::array()}}, registry},
        {{{"/capabilities/semanticNavigation/servers", many}}, registry},
        {{{"/capabilities/semanticNavigation/servers/0/extra", 1}}, descriptor},
        {{{"/capabilities/semanticNavigation/servers/0/id", "1abc"}}, descriptor},
        {{{"/capabilities/semanticNavigation/servers/0/id", "Abc"}}, descriptor},
        {{{"/capabilities/semanticNavigation/servers/0/languageIds", {"swift", "rust"}}}, language},
        {{{"/capabilities/semanticNavigation/servers/0/languageIds", {"Swift"}}}, language},
        {{{"/capabilities/semanticNavigation/servers/0/languageIds", {"c++"}}}, language},
        {{{"/capabilities/semanticNavigation/servers/6", server}}, semantic},
        {{{"/capabilities/semanticNavigation/servers/6", server},
          {"/capabilities/semanticNavigation/languages",
           {"c", "cpp", "extra", "go", "javascript", "javascriptreact", "objective-c",
            "objective-cpp", "python", "rust", "swift", "typescript", "typescriptreact"}}},
         ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(patched(c.changes)), c.message) << json(c.changes).dump();
    EXPECT_EQ(failure(json::array()), "The embedded Core uses an incompatible protocol version.");
}

TEST(AgentHandshakeTest, InitializeParamsAnnounceTheCatalog) {
    const auto params = AgentHandshake::initializeParams("0.1.0", "en_US");
    EXPECT_EQ(params["client"], (json{{"name", "Kesto Linux"}, {"version", "0.1.0"}}));
    EXPECT_EQ(params["protocolVersions"], json::array({"0.40"}));
    const auto& semantic = params["capabilities"]["semanticNavigation"];
    EXPECT_EQ(semantic.size(), 24u);
    EXPECT_EQ(semantic["languages"].size(), 12u);
    EXPECT_EQ(semantic["servers"][1], (json{{"id", "rust-analyzer"}, {"languageIds", {"rust"}}}));
}

TEST(AgentLaunchTest, ExecutableIsFoundBesideTheAppThenByVariableThenInTheBuild) {
    QTemporaryDir root;
    const QDir dir(root.path());
    auto makeProgram = [&](const QString& relative, bool executable) {
        dir.mkpath(QFileInfo(dir.filePath(relative)).path());
        QFile file(dir.filePath(relative));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        file.setPermissions(executable ? QFile::ReadOwner | QFile::ExeOwner : QFile::ReadOwner);
        return dir.filePath(relative);
    };
    const QString beside = makeProgram("app/kesto-agent", false);
    const QString variable = makeProgram("elsewhere/agent", true);
    const QString notExecutable = makeProgram("elsewhere/plain", false);
    const QString build = makeProgram("work/build/bin/kesto-agent", true);
    const QString parentBuild = makeProgram("build/bin/kesto-agent", true);
    struct Case {
        QString applicationDirectory;
        std::optional<QString> variable;
        QString current;
        QString found;  // empty: missing
    };
    const Case cases[] = {
        {dir.filePath("app"), variable, dir.filePath("work"), beside},
        {dir.filePath("none"), variable, dir.filePath("work"), variable},
        {dir.filePath("none"), notExecutable, dir.filePath("work"), parentBuild},
        {dir.filePath("none"), std::nullopt, dir.filePath("work/sub"), build},
        {dir.filePath("none"), std::nullopt, dir.filePath("x/y"), QString()},
        {dir.filePath("none"), std::nullopt, dir.filePath("work/build/.."),
         QDir::cleanPath(parentBuild)},
    };
    for (const auto& c : cases) {
        const auto found = locateAgentExecutable({c.applicationDirectory, c.variable, c.current});
        if (c.found.isEmpty()) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().message,
                      "kesto-agent is missing. Build the project or reinstall the application.");
        } else {
            ASSERT_TRUE(found) << c.current.toStdString();
            EXPECT_EQ(*found, c.found);
        }
    }
}

}  // namespace
}  // namespace kesto
