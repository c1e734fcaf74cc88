// GoogleTest's main with a QCoreApplication, so that the agent link can post to this thread.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "kesto-support/subprocess.h"

int main(int argc, char** argv) {
    kesto::support::ignore_sigpipe();
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
