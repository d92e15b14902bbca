/*
 * Turns the outcome of a folder run into text and shows it in a modal box. ShowFolderEnd() puts a
 * one-line summary on top, a row for each report below it, and the run's notes after that if there
 * are any. The summary is a tally of the same reports that fill the rows, so the two agree.
 */
#include "FolderEndBox.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ErrorBox.h"
#include "ReportList.h"

namespace tavrel {

namespace {

// Paths are bytes in the file system's encoding, so they go through decodeName; the Why texts use
// fromStdString instead.
QString Name(const std::string& bytes) {
    return QFile::decodeName(QByteArray::fromStdString(bytes));
}

struct Counts {
    int Copied = 0;
    int Skipped = 0;
    int AlreadyThere = 0;
    int NotCopied = 0;
    int Pending = 0;
};

Counts CountFates(const std::vector<FolderFileReport>& reports) {
    Counts counts;
    for (const FolderFileReport& report : reports) {
        // There is no default: a fate added to the enum needs a case here, or its files would
        // count in the summary's total but in none of its parts.
        switch (report.Fate) {
            case FolderFileFate::Copied:
                ++counts.Copied;
                break;
            case FolderFileFate::Skipped:
                ++counts.Skipped;
                break;
            case FolderFileFate::AlreadyThere:
                ++counts.AlreadyThere;
                break;
            case FolderFileFate::NotCopied:
                ++counts.NotCopied;
                break;
            case FolderFileFate::Pending:
                ++counts.Pending;
                break;
        }
    }
    return counts;
}

}  // namespace

QString FolderEndSummary(const FolderEnd& end) {
    const Counts counts = CountFates(end.Reports);
    // Tested before Cancelled, so a run cancelled when nothing was left to do still reads
    // "Completed". So does one without reports, as 0 of 0.
    const bool complete = counts.NotCopied == 0 && counts.Pending == 0;
    QString text = complete        ? QStringLiteral("Completed")
                   : end.Cancelled ? QStringLiteral("Cancelled")
                                   : QStringLiteral("Stopped");
    // Files done before or already there count as done too. With 2 copied, 1 skipped, 1 already
    // there and 1 not copied, an uncancelled run gives "Stopped: 4 of 5 files in ...", then "(2
    // copied now, 1 done before, 1 already there, 1 not copied)."
    text += QStringLiteral(": %1 of %2 files in %3 (%4 copied now, %5 done before, ")
                .arg(counts.Copied + counts.Skipped + counts.AlreadyThere)
                .arg(end.Reports.size())
                .arg(Name(end.Target))
                .arg(counts.Copied)
                .arg(counts.Skipped);
    if (counts.AlreadyThere != 0)
        text += QStringLiteral("%1 already there, ").arg(counts.AlreadyThere);
    text += QStringLiteral("%1 not copied").arg(counts.NotCopied);
    if (counts.Pending != 0)
        text += QStringLiteral(", %1 left for the next Go").arg(counts.Pending);
    text += QStringLiteral(").");
    return text;
}

QString FolderFileResult(const FolderFileReport& report) {
    QString text;
    switch (report.Fate) {
        case FolderFileFate::Copied:
            text = report.Verified ? QStringLiteral("copied, checksum verified")
                                   : QStringLiteral("copied");
            break;
        case FolderFileFate::Skipped:
            text = QStringLiteral("done before");
            break;
        case FolderFileFate::AlreadyThere:
            text = report.Verified ? QStringLiteral("already there, checksum verified")
                                   : QStringLiteral("already there");
            break;
        case FolderFileFate::NotCopied:
            text = QStringLiteral("not copied");
            break;
        case FolderFileFate::Pending:
            text = QStringLiteral("left for the next Go");
            break;
    }
    // A reason is added whatever the fate: NotCopied with the Why "disk full" gives "not copied:
    // disk full".
    if (!report.Why.empty()) text += QStringLiteral(": ") + QString::fromStdString(report.Why);
    return text;
}

void ShowFolderEnd(QWidget* parent, const FolderEnd& end) {
    // Lives on the stack and is the parent of the widgets below, which are freed with it on
    // return.
    QDialog box(parent);
    box.setObjectName(QStringLiteral("FolderEnd"));
    box.setWindowTitle(QString::fromLatin1(kAppTitle));
    box.setModal(true);
    box.resize(560, 360);

    auto* summary = new QLabel(FolderEndSummary(end), &box);
    summary->setObjectName(QStringLiteral("FolderEndSummary"));
    summary->setWordWrap(true);
    // A target name may hold '<' or '&'; plain text keeps the label from reading it as markup.
    summary->setTextFormat(Qt::PlainText);

    auto* list = new QTreeWidget(&box);
    list->setObjectName(QStringLiteral("FolderEndList"));
    list->setAccessibleName(QStringLiteral("Files"));
    SetUpReportList(list, {QStringLiteral("File"), QStringLiteral("Result")}, {260});
    for (const FolderFileReport& report : end.Reports) {
        auto* item = new QTreeWidgetItem(list);
        item->setText(0, Name(report.RelPath));
        item->setText(1, FolderFileResult(report));
        // The tooltip lets a reason too long for the column be read in full.
        item->setToolTip(1, item->text(1));
    }

    auto* layout = new QVBoxLayout(&box);
    layout->addWidget(summary);
    layout->addWidget(list, 1);
    if (!end.Notes.empty()) {
        QString text;
        for (const std::string& note : end.Notes)
            text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + Name(note);
        auto* notes = new QPlainTextEdit(text, &box);
        notes->setObjectName(QStringLiteral("FolderEndNotes"));
        notes->setAccessibleName(QStringLiteral("Notes"));
        // Read-only rather than disabled, so the notes can still be scrolled, selected and copied.
        notes->setReadOnly(true);
        notes->setMaximumHeight(80);
        layout->addWidget(notes);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    layout->addWidget(buttons);
    box.exec();
}

}  // namespace tavrel
