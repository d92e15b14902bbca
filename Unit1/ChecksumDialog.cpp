/*
 * Lets the user view, replace or clear the checksum that a job will check. Ask() fills the widgets
 * from the caller's values, runs the dialog modally and returns what accept() left in chosen_. The
 * two work through current_, chosen_ and the field's read-only flag, so Ask() has to set all three
 * before exec(). Text that does not parse keeps the dialog open with the reason shown in problem_.
 */
#include "ChecksumDialog.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavrel {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr const char* kNoneText =
    "No checksum yet. At Go, sum files beside the sources (SHA256SUMS, SHA512SUMS, "
    "NAME.sha256, NAME.sha512) that list the file give one.";

}  // namespace

std::string DigestOriginText(const JobDigest& digest) {
    if (digest.From.empty() || digest.From == kDigestGiven)
        return std::string(DigestName(digest.Kind)) + " checksum given";
    return std::string(DigestName(digest.Kind)) + " checksum in " + digest.From;
}

ChecksumDialog::ChecksumDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ChecksumDialog"));
    setWindowTitle(QStringLiteral("Checksum"));
    auto* layout = new QVBoxLayout(this);
    auto* prompt = new QLabel(
        QStringLiteral("SHA-256 or SHA-512 checksum of the file (hex); the finished file takes "
                       "its name only when it matches:"),
        this);
    prompt->setWordWrap(true);
    layout->addWidget(prompt);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("DigestField"));
    field_->setAccessibleName(QStringLiteral("Checksum"));
    field_->setMinimumWidth(460);
    prompt->setBuddy(field_);
    layout->addWidget(field_);
    origin_ = new QLabel(this);
    origin_->setObjectName(QStringLiteral("OriginLabel"));
    origin_->setWordWrap(true);
    layout->addWidget(origin_);
    notes_ = new QLabel(this);
    notes_->setObjectName(QStringLiteral("NotesLabel"));
    notes_->setWordWrap(true);
    layout->addWidget(notes_);
    problem_ = new QLabel(this);
    problem_->setObjectName(QStringLiteral("ProblemLabel"));
    problem_->setWordWrap(true);
    QPalette red = problem_->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    problem_->setPalette(red);
    layout->addWidget(problem_);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // QDialog::accept is virtual, so OK runs the override below, with its check, before anything
    // closes.
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);
    // A change of the text makes an old refusal stale.
    connect(field_, &QLineEdit::textEdited, problem_, [this] { problem_->clear(); });
}

std::optional<std::optional<JobDigest>> ChecksumDialog::Ask(const std::optional<JobDigest>& current,
                                                            const std::vector<std::string>& notes,
                                                            bool editable) {
    current_ = current;
    // Cleared here so that the answer to an earlier Ask() cannot come back from this one.
    chosen_.reset();
    field_->setText(current ? Q(current->Hex) : QString());
    field_->setReadOnly(!editable);
    origin_->setText(current ? Q("The job will check the " + DigestOriginText(*current) + ".")
                             : QString::fromLatin1(kNoneText));
    std::string noteText;
    for (const std::string& note : notes) noteText += (noteText.empty() ? "" : "\n") + note;
    notes_->setText(Q(noteText));
    notes_->setVisible(!noteText.empty());
    problem_->clear();
    buttons_->button(QDialogButtonBox::Cancel)->setVisible(editable);
    field_->setFocus();
    // OK on a read-only dialog also ends in Accepted, so editable is tested too; otherwise closing
    // a mere view would return the empty chosen_ and look like a cleared checksum.
    if (exec() != QDialog::Accepted || !editable) return std::nullopt;
    // Wraps chosen_ even when it is empty: an emptied field gives an outer optional with a value
    // and an inner one without, which means "no checksum" and differs from the nullopt above.
    return chosen_;
}

void ChecksumDialog::accept() {
    if (field_->isReadOnly()) {
        QDialog::accept();
        return;
    }
    const std::string text = field_->text().trimmed().toStdString();
    if (text.empty()) {
        chosen_.reset();
        QDialog::accept();
        return;
    }
    // The same checksum as shown keeps where it came from.
    if (current_ && text == current_->Hex) {
        // The match is byte for byte, so the same digits in another letter case go through the
        // parser below as a new entry.
        chosen_ = current_;
        QDialog::accept();
        return;
    }
    const DigestEntry entry = ParseDigestEntry(text, std::nullopt);
    if (!entry.Digest) {
        problem_->setText(Q(entry.Problem));
        field_->setFocus();
        // Returning without QDialog::accept() keeps exec() running. chosen_ is still empty from
        // Ask(), since each path that sets it also closes the dialog.
        return;
    }
    chosen_ = entry.Digest;
    QDialog::accept();
}

}  // namespace tavrel
