#include "CloseWait.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrel {

namespace {
constexpr int kPollMs = 100;
}

CloseWaitDialog::CloseWaitDialog(QWidget* parent, std::function<int()> workersLeft,
                                 std::chrono::milliseconds quitOfferDelay)
    : QDialog(parent), workersLeft_(std::move(workersLeft)) {
    setObjectName(QStringLiteral("CloseWaitDialog"));
    setWindowTitle(QStringLiteral("Tavrel"));
    setModal(true);

    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("CloseWaitText"));
    text_->setWordWrap(true);
    quitButton_ = new QPushButton(QStringLiteral("Quit anyway"), this);
    quitButton_->setObjectName(QStringLiteral("QuitAnyway"));
    quitButton_->setEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    layout->addWidget(quitButton_, 0, Qt::AlignRight);
    // The one way out while a worker is stuck; Esc and the window's close
    // button go to reject(), which keeps waiting.
    connect(quitButton_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });

    // Offered only after a moment: most reads end by themselves first.
    QTimer::singleShot(quitOfferDelay, quitButton_, [this] { quitButton_->setEnabled(true); });
    poll_ = new QTimer(this);
    poll_->setInterval(kPollMs);
    connect(poll_, &QTimer::timeout, this, [this] { Poll(); });
    Poll();
}

bool CloseWaitDialog::WaitForWorkers() {
    if (workersLeft_() == 0) return true;
    poll_->start();
    return exec() == QDialog::Accepted;
}

void CloseWaitDialog::reject() {}

void CloseWaitDialog::Poll() {
    const int left = workersLeft_();
    if (left == 0) {
        poll_->stop();
        accept();
        return;
    }
    text_->setText(QStringLiteral("Waiting for %1 source(s) to finish the read in progress. "
                                  "Every finished block is already saved: quitting now loses "
                                  "only the blocks being read.")
                       .arg(left));
}

void HideWindowsForQuit() {
    for (QWidget* window : QApplication::topLevelWidgets()) window->hide();
    // A round trip to the display: the windows are gone once it returns.
    QGuiApplication::sync();
}

}  // namespace tavrel
