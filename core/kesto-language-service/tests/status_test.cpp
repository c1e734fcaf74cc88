#include "kesto-language-service/status.h"

#include <gtest/gtest.h>

namespace kesto::lsp {
namespace {

using K = LanguageServiceError::Kind;
using State = contract::KAPSemanticServerState;

TEST(ServerStatus, PreparationErrorsThatAreServerStates) {
    const ServerProfile profile{false, false, SemanticServerId::Gopls};
    const ServerConfiguration configuration{"2025-01-01", true};
    const struct {
        LanguageServiceError error;
        std::optional<State> state;
        std::string message;
    } cases[] = {
        {{K::ToolchainUnavailable, {}}, State::failed, "workspace Rust toolchain unavailable"},
        {{K::TimedOut, {}}, State::failed, "language server timed out"},
        {{K::ProcessFailed, "x"}, State::failed, "language server process failed"},
        {{K::ProtocolFailed, "x"}, State::failed, "language server protocol failed"},
        {{K::CoolingDown, {}}, State::failed, "language server is cooling down"},
        {LanguageServiceError::not_installed(SemanticServerId::Gopls), State::missing,
         "language server is not installed"},
        {LanguageServiceError::disabled(SemanticServerId::Gopls), State::disabled,
         "disabled by user"},
        {{K::ProjectLoading, {}}, std::nullopt, {}},
        {{K::NotTrusted, {}}, std::nullopt, {}},
        {{K::InvalidWorkspacePath, "p"}, std::nullopt, {}},
        {LanguageServiceError::cancelled(), std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.display());
        const auto result = prepare_error_status(profile, configuration, c.error);
        if (!c.state) {
            ASSERT_TRUE(std::holds_alternative<LanguageServiceError>(result));
            EXPECT_EQ(std::get<LanguageServiceError>(result), c.error);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<SemanticServerStatus>(result));
        const auto& status = std::get<SemanticServerStatus>(result);
        EXPECT_EQ(status.state, *c.state);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(status.version, "2025-01-01");
        EXPECT_FALSE(status.source);
        EXPECT_EQ(status.capabilities, contract::KAPSemanticServerCapabilities{});
        EXPECT_TRUE(status.safeProfile);
        EXPECT_EQ(status.serverId, "gopls");
    }
    EXPECT_EQ(LanguageServiceError::not_installed(SemanticServerId::Clangd).display(),
              "language server is not installed: Clangd");
    EXPECT_EQ(safe_error_message(LanguageServiceError::disabled(SemanticServerId::Gopls)),
              "language server unavailable");
}

}  // namespace
}  // namespace kesto::lsp
