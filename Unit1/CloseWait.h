// The box a close shows while a worker is still inside a read that hangs
// (a share that stopped answering): it closes by itself once every worker has
// ended, and offers to quit anyway after a few seconds. Only "Quit anyway"
// ends the wait early: Esc and the window's close button keep waiting.
#pragma once

#include <QDialog>
#include <chrono>
#include <functional>

class QLabel;
class QPushButton;
class QTimer;

namespace tavrel {

class CloseWaitDialog : public QDialog {
public:
    // workersLeft gives the number of workers still alive; polled on the
    // window's thread.
    CloseWaitDialog(QWidget* parent, std::function<int()> workersLeft,
                    std::chrono::milliseconds quitOfferDelay);

    // True when every worker ended; false when the user chose to quit anyway.
    bool WaitForWorkers();

    QPushButton* QuitButton() const { return quitButton_; }

    void reject() override;

private:
    void Poll();

    std::function<int()> workersLeft_;
    QLabel* text_ = nullptr;
    QPushButton* quitButton_ = nullptr;
    QTimer* poll_ = nullptr;
};

// After "Quit anyway", before the process ends: takes every window off the
// screen now and waits until the display has done so. The process may stay
// behind until a hung read returns, and with it its display connection,
// which would keep the windows shown.
void HideWindowsForQuit();

}  // namespace tavrel
