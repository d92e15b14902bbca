// Start-up: the application, its one window and the message loop.
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <chrono>
#include <cstdio>
#include <exception>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "DataFolder.h"
#include "DataFolderLock.h"
#include "DesktopNotice.h"
#include "ErrorBox.h"
#include "RunState.h"
#include "ShareMount.h"
#include "Unit1.h"

namespace {

// The write end of the pipe that the signal handler writes to.
int closeSignalPipe = -1;

extern "C" void OnCloseSignal(int signal) {
    // Only async-signal-safe calls here: the window's thread reads the pipe.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(closeSignalPipe, &byte, 1);
    errno = saved;
}

// SIGHUP and SIGTERM, taken by a handler that only writes to a pipe; returns
// its read end, or -1. A handler, not a blocked mask, so that programs the
// window starts (a browser for a link) get the default actions. One ignored
// at start (nohup) stays ignored.
int TakeCloseSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    closeSignalPipe = fds[1];
    struct sigaction action {};
    action.sa_handler = OnCloseSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGHUP, SIGTERM}) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
            ::sigaction(signal, &action, nullptr);
    }
    return fds[0];
}

}  // namespace

int main(int argc, char* argv[]) {
    const int closeSignals = TakeCloseSignals();
    try {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QString::fromLatin1(tavrel::kAppTitle));
        // Names the taskbar entry's desktop entry on Wayland.
        QGuiApplication::setDesktopFileName(QString::fromLatin1(tavrel::kDesktopEntry));
        // No display name: Qt would append it to every window title that does
        // not already end in it ("Open — Tavrel").

        const std::string dataDir = tavrel::ChooseDataFolder();
        tavrel::DataFolderLock lock;
        std::string lockMessage;
        switch (lock.Acquire(dataDir, "tavrel", lockMessage)) {
            case tavrel::DataFolderLock::Result::Acquired:
                break;
            case tavrel::DataFolderLock::Result::HeldElsewhere: {
                // lockMessage names the holder: this window's twin or tavrel-copy.
                const std::string message =
                    "Tavrel is already running with the data folder " + dataDir +
                    (lockMessage.empty() ? std::string() : " (" + lockMessage + ")") + ".";
                std::fprintf(stderr, "tavrel: %s\n", message.c_str());
                QMessageBox::warning(nullptr, QString::fromLatin1(tavrel::kAppTitle),
                                     QString::fromStdString(message));
                return 1;
            }
            case tavrel::DataFolderLock::Result::Failed:
                std::fprintf(stderr, "tavrel: cannot lock the data folder %s: %s\n",
                             dataDir.c_str(), lockMessage.c_str());
                return 1;
        }

        tavrel::TForm1 form(dataDir, tavrel::ProcessRunState());
        tavrel::Form1 = &form;
        form.show();
        // A session that ends, or a kill, closes as a quit does: the run's
        // records are safe and the data folder is let go of before the end.
        QSocketNotifier onSignal(closeSignals, QSocketNotifier::Read);
        onSignal.setEnabled(closeSignals >= 0);
        QObject::connect(&onSignal, &QSocketNotifier::activated, &form, [&form, closeSignals] {
            unsigned char signal = 0;
            while (::read(closeSignals, &signal, 1) == 1) {
            }
            form.CloseForSignal();
            QApplication::quit();
        });
        const int code = QApplication::exec();
        // A mount given up on the way out (a close during a login question)
        // has its "aborted" answer to send before the process ends.
        tavrel::EndPendingMounts(std::chrono::seconds(5));
        return code;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tavrel: %s\n", error.what());
        return 1;
    } catch (...) {
        std::fprintf(stderr, "tavrel: start-up failed\n");
        return 1;
    }
}
