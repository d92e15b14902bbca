#include "RecheckOffer.h"

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <memory>
#include <thread>

#include "ErrorBox.h"
#include "Recheck.h"

namespace tavrel {

namespace {

constexpr int kPollMs = 50;

// What the recheck's thread hands back; read once `Done` is set.
struct RecheckOutcome {
    std::atomic<bool> Stop{false};
    std::atomic<bool> Done{false};
    RecheckResult Result;
    std::string Error;  // a record that could not be dropped
};

// A busy box while the sources are read again. Stop (and Esc, and the close
// button) asks the recheck to stop, which it does at once, also while a
// share hangs in a read: that read is left behind. The box stays until the
// recheck's thread is out, which is a moment.
class RecheckWaitDialog : public QDialog {
public:
    RecheckWaitDialog(QWidget* parent, const std::string& section, RecheckOutcome& outcome)
        : QDialog(parent), outcome_(outcome) {
        setObjectName(QStringLiteral("RecheckWait"));
        setWindowTitle(QString::fromLatin1(kAppTitle));
        setModal(true);
        text_ = new QLabel(QString::fromStdString("Reading the recorded blocks of " + section +
                                                  " again from its sources..."),
                           this);
        text_->setWordWrap(true);
        auto* busy = new QProgressBar(this);
        busy->setRange(0, 0);
        stopButton_ = new QPushButton(QStringLiteral("Stop"), this);
        stopButton_->setObjectName(QStringLiteral("RecheckStop"));
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(text_);
        layout->addWidget(busy);
        layout->addWidget(stopButton_, 0, Qt::AlignRight);
        connect(stopButton_, &QPushButton::clicked, this, [this] { reject(); });
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this] {
            if (outcome_.Done.load()) accept();
        });
        poll->start(kPollMs);
    }

    void reject() override {
        outcome_.Stop.store(true);
        stopButton_->setEnabled(false);
        text_->setText(QStringLiteral("Stopping the check..."));
    }

private:
    RecheckOutcome& outcome_;
    QLabel* text_ = nullptr;
    QPushButton* stopButton_ = nullptr;
};

// Shows the box with its action beside Close (also Esc); true when the
// action was pressed.
bool ExecWithAction(QMessageBox& box, const QString& label, const QString& objectName) {
    QPushButton* action = box.addButton(label, QMessageBox::AcceptRole);
    action->setObjectName(objectName);
    box.addButton(QMessageBox::Close);
    box.setDefaultButton(action);
    box.setEscapeButton(QMessageBox::Close);
    box.exec();
    return box.clickedButton() == action;
}

bool AskToRecheck(QWidget* parent, const QString& mismatch) {
    QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kAppTitle), mismatch,
                    QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("RecheckOffer"));
    box.setInformativeText(QStringLiteral(
        "Tavrel can read the recorded blocks again from the sources, find the ones that no "
        "majority of them backs, and copy those again."));
    return ExecWithAction(box, QStringLiteral("Recheck"), QStringLiteral("Recheck"));
}

RecheckChoice ShowFindings(QWidget* parent, const RecheckResult& result, bool canCompare) {
    const bool dropped = result.What == RecheckResult::Outcome::Checked && result.Dropped > 0;
    const QMessageBox::Icon icon = result.What == RecheckResult::Outcome::Checked
                                       ? QMessageBox::Information
                                       : QMessageBox::Warning;
    QMessageBox box(icon, QString::fromLatin1(kAppTitle), QString::fromStdString(result.Text),
                    QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("RecheckFindings"));
    if (!dropped) {
        // Every block holds what the sources hold: the sources miss the checksum too.
        if (result.What == RecheckResult::Outcome::Checked && result.BlocksUnread == 0)
            box.setInformativeText(QStringLiteral(
                "So the sources themselves do not match the checksum, and another recheck "
                "cannot help: the checksum may be for another version of the file. Set the "
                "right one with Checksum... in the source list's menu, or delete the saved job."));
        box.addButton(QMessageBox::Ok);
        box.exec();
        return RecheckChoice::Closed;
    }
    box.setInformativeText(
        canCompare ? QStringLiteral("Copy again starts Go with Compare sources on, so that two "
                                    "sources must agree on every block it copies.")
                   : QStringLiteral("Copy again starts Go."));
    return ExecWithAction(box, QStringLiteral("Copy again"), QStringLiteral("CopyAgain"))
               ? RecheckChoice::CopyAgain
               : RecheckChoice::Closed;
}

}  // namespace

RecheckChoice OfferRecheck(QWidget* parent, const RecheckOfferInput& input) {
    if (!AskToRecheck(parent, input.Mismatch)) return RecheckChoice::Closed;

    RecheckOutcome outcome;
    RecheckInput recheck;
    recheck.Jobs = input.Jobs;
    recheck.Section = input.Section;
    recheck.DataDir = input.DataDir;
    recheck.Files = input.Files;
    recheck.Stop = &outcome.Stop;
    std::thread reader([&outcome, recheck] {
        try {
            outcome.Result = RecheckJob(recheck);
        } catch (const std::exception& error) {
            outcome.Error = error.what();
        }
        outcome.Done.store(true);
    });
    {
        RecheckWaitDialog wait(parent, input.Section, outcome);
        // The box accepts only once the thread is done, whatever is pressed.
        while (!outcome.Done.load()) wait.exec();
    }
    reader.join();

    if (!outcome.Error.empty()) {
        ShowErrorText(parent, outcome.Error);
        return RecheckChoice::Closed;
    }
    return ShowFindings(parent, outcome.Result, input.CanCompare);
}

}  // namespace tavrel
