// A replacement killed at any moment leaves the old or the new text, never a mix.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "kesto-workspace/mutation.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::workspace {
namespace {

TEST(MutationReplace, AReplacementKilledMidwayLeavesOldOrNewText) {
    testing::TempFolder folder;
    const std::string a(kMutationSizeLimit, 'a');
    const std::string b(kMutationSizeLimit, 'b');
    const auto target = folder.write("data.txt", a);
    ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
    for (int round = 0; round < 5; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            const int dir = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            for (int i = 0;; ++i) {
                auto read = read_mutation_target(dir, "data.txt", "data.txt");
                if (!read) ::_exit(2);
                const std::string& next = read->text[0] == 'a' ? b : a;
                if (!replace_file_text(dir, "data.txt", "data.txt", read->revision, next)) {
                    ::_exit(3);
                }
                // Tell the parent after each completed replacement.
                if (::write(fds[1], "x", 1) != 1) ::_exit(4);
            }
        }
        ::close(fds[1]);
        char byte = 0;
        // Wait for a few completed replacements (the read blocks until the child reports), then
        // kill it while it is inside the next one.
        for (int i = 0; i < round + 1; ++i) ASSERT_EQ(::read(fds[0], &byte, 1), 1);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
        const std::string now = testing::TempFolder::read(target);
        EXPECT_TRUE(now == a || now == b) << "mixed content in round " << round;
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

}  // namespace
}  // namespace kesto::workspace
