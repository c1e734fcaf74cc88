// GoogleTest's main on a private session bus: the program starts itself again under
// dbus-run-session, so that tests never touch the user's own bus.
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "kesto-support/subprocess.h"

int main(int argc, char** argv) {
    if (!std::getenv("KESTO_PRIVATE_SESSION_BUS")) {
        ::setenv("KESTO_PRIVATE_SESSION_BUS", "1", 1);
        std::vector<char*> arguments{const_cast<char*>("dbus-run-session"),
                                     const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) arguments.push_back(argv[i]);
        arguments.push_back(nullptr);
        ::execvp("dbus-run-session", arguments.data());
        return 127;
    }
    kesto::support::ignore_sigpipe();
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
