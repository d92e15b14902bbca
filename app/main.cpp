// Start-up: the application, its one window and the message loop.
#include <QApplication>
#include <QMessageBox>
#include <chrono>
#include <cstdio>
#include <exception>

#include "DataFolder.h"
#include "DataFolderLock.h"
#include "DesktopNotice.h"
#include "ErrorBox.h"
#include "RunState.h"
#include "ShareMount.h"
#include "Unit1.h"

int main(int argc, char* argv[]) {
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
