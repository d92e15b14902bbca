/*
 * Shows a refused start as a modal warning and returns what the user chose. The reason is the main
 * text, and the kind of digest trouble picks the extra text and the buttons. Nothing is applied
 * here: the caller must act on the choice.
 */
#include "GoRefusal.h"

#include <QMessageBox>
#include <QPushButton>

#include "ErrorBox.h"

namespace tavrel {

namespace {

constexpr const char* kOtherWays =
    "set the right checksum with Checksum... in the source list's menu, or delete the saved job.";

}  // namespace

GoRefusalChoice ShowGoRefusal(QWidget* parent, const StartResult& result) {
    QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kAppTitle),
                    QString::fromStdString(result.Reason), QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("GoRefusal"));
    QPushButton* takeNew = nullptr;
    switch (result.DigestRefused) {
        case DigestTrouble::None:
            break;
        case DigestTrouble::Damaged:
            box.setInformativeText(QStringLiteral("To go on, ") + QString::fromLatin1(kOtherWays));
            break;
        case DigestTrouble::SumFileChanged:
            // With no new checksum to take, the box keeps just the reason and OK.
            if (!result.Digest) break;
            box.setInformativeText(QStringLiteral("Use new checksum checks the file against the "
                                                  "one the sum file gives now. Or ") +
                                   QString::fromLatin1(kOtherWays));
            takeNew = box.addButton(QStringLiteral("Use new checksum"), QMessageBox::AcceptRole);
            takeNew->setObjectName(QStringLiteral("TakeNewChecksum"));
            break;
    }
    // A set takeNew also selects the two-button form, where Esc means Close and so cannot accept
    // the new checksum.
    if (takeNew) {
        box.addButton(QMessageBox::Close);
        box.setEscapeButton(QMessageBox::Close);
    } else {
        box.addButton(QMessageBox::Ok);
    }
    box.exec();
    // takeNew is tested first because clickedButton() may be null too, and two nulls would compare
    // equal.
    return takeNew && box.clickedButton() == takeNew ? GoRefusalChoice::TakeNewChecksum
                                                     : GoRefusalChoice::Closed;
}

}  // namespace tavrel
