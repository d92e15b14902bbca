#include "SourceFileDialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QSignalBlocker>

namespace tavrel {

SourceFileDialog::SourceFileDialog(QWidget* parent) : QFileDialog(parent) {
    setObjectName(QStringLiteral("OpenDialog1"));
    // Any path: whether it opens is found out at Go, and a source that does
    // not open gets a worker that keeps trying.
    setFileMode(QFileDialog::AnyFile);
    setAcceptMode(QFileDialog::AcceptOpen);
    setOption(QFileDialog::DontUseNativeDialog, true);
    KeepNameFieldText();
    // Open goes into a folder; this button takes it as the source.
    if (auto* buttons = findChild<QDialogButtonBox*>()) {
        folderButton_ =
            buttons->addButton(QStringLiteral("Choose folder"), QDialogButtonBox::ActionRole);
        folderButton_->setObjectName(QStringLiteral("ChooseFolder"));
        folderButton_->setAutoDefault(false);
        connect(folderButton_, &QPushButton::clicked, this, [this] { ChooseFolder(); });
    }
}

void SourceFileDialog::ChooseFolder() {
    const QString shown = directory().absolutePath();
    const QLineEdit* field = NameField();
    const QString text = field ? field->text() : QString();
    const QString named = text.isEmpty() ? QString() : PathFromNameField(text, shown);
    chosen_ = !named.isEmpty() && QFileInfo(named).isDir() ? named : shown;
    QDialog::accept();
}

void SourceFileDialog::KeepNameFieldText() {
    QLineEdit* field = NameField();
    if (!field) return;
    // When a path is put into the field while the field has no focus (set
    // through the accessibility interface, for one), the dialog's own
    // handler selects the file it names and writes that file's bare name
    // over it, which names a file in the folder shown instead. This handler,
    // connected after the dialog's, sees that nested change first and the
    // text that came from outside last: it puts that text back.
    connect(field, &QLineEdit::textChanged, this, [field](const QString& text) {
        if (field->text() == text) return;
        const QSignalBlocker quiet(field);
        field->setText(text);
    });
}

QLineEdit* SourceFileDialog::NameField() const {
    return findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
}

std::optional<QString> SourceFileDialog::ChoosePath() {
    // The dialog is kept between Adds for the folder it shows. What the last
    // Add left in it goes: its view prefers a selected file to the name
    // field, and a file selected then is not the one asked for now.
    for (QAbstractItemView* view : findChildren<QAbstractItemView*>())
        if (qobject_cast<QFileSystemModel*>(view->model())) view->clearSelection();
    if (QLineEdit* field = NameField()) field->clear();
    chosen_.clear();

    if (exec() != QDialog::Accepted) return std::nullopt;
    if (!chosen_.isEmpty()) return chosen_;
    // Accepted by the dialog itself, from a file selected in its view.
    const QStringList files = selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return files.first();
}

QString SourceFileDialog::PathFromNameField(const QString& text, const QString& folder) {
    if (text.startsWith(u'/')) return text;
    QString base = folder;
    if (!base.endsWith(u'/')) base += u'/';
    if ((text == u'~' || text.startsWith(QStringLiteral("~/"))) && !QFileInfo::exists(base + text))
        return QDir::homePath() + text.mid(1);
    return base + text;
}

void SourceFileDialog::accept() {
    QLineEdit* field = NameField();
    const QString text = field ? field->text() : QString();
    // An empty field, or "..", is the dialog's own: it opens the folder
    // selected in its view, or goes up one.
    if (text.isEmpty() || text == QStringLiteral("..")) {
        QFileDialog::accept();
        return;
    }
    const QString path = PathFromNameField(text, directory().absolutePath());
    if (QFileInfo(path).isDir()) {
        setDirectory(path);
        field->clear();
        return;
    }
    chosen_ = path;
    QDialog::accept();
}

void SourceFileDialog::done(int result) {
    // A completion list still open when Enter accepts would stay on the
    // screen, above the main window, and keep the keyboard.
    if (QLineEdit* field = NameField())
        if (QCompleter* completer = field->completer(); completer && completer->popup())
            completer->popup()->hide();
    QFileDialog::done(result);
}

}  // namespace tavrel
