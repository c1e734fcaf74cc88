// GoogleTest's main with a QApplication on an X server of its own: the program starts itself
// again under xvfb-run, so that screenshots are drawn the way a desktop draws them.
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <QApplication>

#include <gtest/gtest.h>

#include "kesto-support/subprocess.h"

int main(int argc, char** argv) {
    if (!std::getenv("KESTO_TEST_X_SERVER")) {
        ::setenv("KESTO_TEST_X_SERVER", "1", 1);
        ::unsetenv("QT_QPA_PLATFORM");
        std::vector<char*> arguments{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                                     const_cast<char*>("-s"),
                                     const_cast<char*>("-screen 0 1280x1024x24")};
        for (int i = 0; i < argc; ++i) arguments.push_back(argv[i]);
        arguments.push_back(nullptr);
        ::execvp("xvfb-run", arguments.data());
        return 127;
    }
    kesto::support::ignore_sigpipe();
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
