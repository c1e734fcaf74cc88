#include "App/EntryWindow.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <QApplication>
#include <QCloseEvent>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include "DesignSystem/KestoPalette.h"
#include "DesignSystem/KestoUnavailableView.h"
#include "DesignSystem/Localization.h"
#include "Settings/SettingsStore.h"

namespace kesto::app {

namespace {

int signalPipe[2] = {-1, -1};

void forwardSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

QString localizedLabel(const CoreConnectionState& state) {
    if (state.kind == CoreConnectionState::Kind::failed) {
        return QString::fromStdString(
            L10n::format("Core failed: %@", std::nullopt, {state.message}));
    }
    return QString::fromStdString(L10n::string(state.label()));
}

}  // namespace

void onTerminationSignals(std::function<void()> handler) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [handler = std::move(handler)] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        handler();
    });
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

EntryWindow::EntryWindow(QWidget* parent)
    : QWidget(parent), process_(std::make_unique<AgentProcess>(this)) {
    setWindowTitle("Kesto");
    resize(720, 480);
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, KestoPalette::porcelain.color());
    setPalette(background);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new KestoUnavailableView(localizedLabel(CoreConnectionState::stopped()), "cpu");
    layout->addWidget(view_);
    // The text size of the settings applies to everything in the window, and follows its changes.
    applyTextSize();
    connect(&SettingsStore::shared(), &SettingsStore::changed, this, [this](const QString& key) {
        if (key == SettingsStore::kTextSizeLevelKey) applyTextSize();
    });

    AgentProcessHandlers handlers;
    handlers.state = [this](const CoreConnectionState& state) { showState(state); };
    // Standing in for the diagnostics log.
    handlers.diagnostic = [](const std::string& category, const std::string& text) {
        std::cerr << category << ": " << text << std::endl;
    };
    process_->configure(std::move(handlers));
}

EntryWindow::~EntryWindow() = default;

void EntryWindow::applyTextSize() {
    const auto level = textSizeLevelFromRawValue(SettingsStore::shared().textSizeLevel());
    setTextSizeLevel(this, level.value_or(TextSizeLevel::standard));
    view_->refresh();
}

void EntryWindow::showState(const CoreConnectionState& state) {
    std::cerr << "state: " << state.label() << std::endl;
    view_->setTitle(localizedLabel(state));
}

void EntryWindow::startCore() {
    process_->start().then(this, [this](const AgentResult<void>& started) {
        if (started || quitting_) return;
        // A start error becomes the window's failed state.
        showState(CoreConnectionState::failed(describe(started.error())));
    });
}

void EntryWindow::stopAndQuit() {
    if (quitting_) return;
    quitting_ = true;
    process_->stop().then(this, [] { QApplication::exit(0); });
}

void EntryWindow::closeEvent(QCloseEvent* event) {
    if (!quitting_) {
        event->ignore();
        stopAndQuit();
        return;
    }
    QWidget::closeEvent(event);
}

}  // namespace kesto::app
