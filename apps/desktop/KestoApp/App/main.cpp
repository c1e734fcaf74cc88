#include <QApplication>

#include "App/EntryWindow.h"
#include "kesto-support/subprocess.h"

int main(int argc, char** argv) {
    // Before any pipe exists: a vanished agent core must show up as EPIPE, not kill the app.
    kesto::support::ignore_sigpipe();
    QApplication application(argc, argv);
    QApplication::setApplicationName("Kesto");
    QApplication::setApplicationVersion(KESTO_APP_VERSION);
    QApplication::setQuitOnLastWindowClosed(false);

    kesto::app::EntryWindow window;
    kesto::app::onTerminationSignals([&window] { window.stopAndQuit(); });
    window.show();
    window.startCore();
    return QApplication::exec();
}
