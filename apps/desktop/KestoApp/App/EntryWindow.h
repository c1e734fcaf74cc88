#pragma once

// The window that Kesto opens until the application shell exists: it starts one agent core and
// shows the state of the link in the unavailable view. Closing it stops the core first.

#include <QWidget>

#include "Agent/AgentProcess.h"

namespace kesto::app {

class KestoUnavailableView;

class EntryWindow : public QWidget {
    Q_OBJECT
  public:
    explicit EntryWindow(QWidget* parent = nullptr);
    ~EntryWindow() override;

    void startCore();
    // Stops the core, then quits the application with status 0; safe to call more than once.
    void stopAndQuit();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void showState(const CoreConnectionState& state);
    void applyTextSize();

    KestoUnavailableView* view_ = nullptr;
    std::unique_ptr<AgentProcess> process_;
    bool quitting_ = false;
};

// Turns SIGTERM and SIGINT into a call on the GUI thread.
void onTerminationSignals(std::function<void()> handler);

}  // namespace kesto::app
