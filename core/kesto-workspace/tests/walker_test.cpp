#include "kesto-workspace/walker.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto-support/posix.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::workspace {
namespace {

using testing::TempFolder;

// A folder whose first and last names are kept and the hundred between are ignored, walked with a
// token that the walk's filter cancels once it meets `cancel_at` ("" never).
class WalkerCancellation : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_.write(".ignore", "skip-*\n");
        folder_.write("a-first", "");
        for (int i = 0; i < 100; ++i) folder_.write("skip-" + std::to_string(1000 + i), "");
        folder_.write("z-last", "");
    }

    WalkStep walk(const support::CancellationToken& token, const std::string& cancel_at) {
        support::UniqueFd root(::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(root);
        WalkOptions options;
        options.cancel = token;
        options.keep = [&](const WalkEntry& entry) {
            if (entry.name == cancel_at) token.cancel();
            return true;
        };
        return walk_tree(
            root.get(), options,
            [&](const WalkEntry& entry) {
                visited_.emplace_back(entry.relative);
                return WalkStep::Continue;
            },
            [](const WalkFailure&) { return WalkStep::Continue; });
    }

    TempFolder folder_;
    std::vector<std::string> visited_;
};

TEST_F(WalkerCancellation, StopsAtTheNextEntryEvenWhenTheEntriesBetweenAreIgnored) {
    struct Case {
        std::string cancel_at;
        WalkStep step;
        std::vector<std::string> visited;
    };
    const std::vector<Case> cases = {
        {"", WalkStep::Continue, {".ignore", "a-first", "z-last"}},
        {"a-first", WalkStep::Stop, {".ignore", "a-first"}},
    };
    for (const Case& c : cases) {
        visited_.clear();
        EXPECT_EQ(walk(support::CancellationToken(), c.cancel_at), c.step) << c.cancel_at;
        EXPECT_EQ(visited_, c.visited) << c.cancel_at;
    }
}

TEST_F(WalkerCancellation, ATokenCancelledBeforehandVisitsNothing) {
    support::CancellationToken token;
    token.cancel();
    EXPECT_EQ(walk(token, ""), WalkStep::Stop);
    EXPECT_TRUE(visited_.empty());
}

}  // namespace
}  // namespace kesto::workspace
