/*
 * Drives a real window from a test and reads back what it shows, with its data and its source
 * files in two separate temporary folders. MakeForm has to run before ShowActive and the row
 * readers, because they dereference form_ unchecked. The window gets run_ at construction, and the
 * wait for workers polls the counter in that same object. Message boxes block the call that opens
 * them, so a timer started beforehand answers them from inside their own event loop.
 */
#include "WindowFixture.h"

#include <QAbstractButton>
#include <QFile>
#include <QTest>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tavrel::test {

// Polls every 10 ms for a modal widget. The lambda holds `this`, which stays valid because the
// class can be neither copied nor moved.
ModalAnswer::ModalAnswer(std::function<void(QWidget*)> act) : timer_(std::make_unique<QTimer>()) {
    timer_->setInterval(10);
    QObject::connect(timer_.get(), &QTimer::timeout, [this, act = std::move(act)] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || answered_) return;
        // Marked and stopped before act runs, since act may process events and a further timeout
        // must not answer twice.
        answered_ = true;
        timer_->stop();
        act(modal);
    });
    timer_->start();
}

ModalAnswer::~ModalAnswer() = default;

void WindowTest::SetUp() {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(sources_.isValid());
}

// The window goes first, while run_ and the folders still exist; events left in the queue are then
// handled before the next test.
void WindowTest::TearDown() {
    form_.reset();
    QCoreApplication::processEvents();
}

// A second call builds the new window before the old one is destroyed, and references to the old
// one then dangle.
TForm1& WindowTest::MakeForm() {
    form_ = std::make_unique<TForm1>(DataDir(), run_);
    return *form_;
}

// A failed ASSERT returns from this helper only; the calling test carries on.
void WindowTest::ShowActive() {
    form_->show();
    QApplication::setActiveWindow(form_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
}

std::string WindowTest::DataDir() const {
    return dir_.path().toStdString();
}

std::string WindowTest::Path(const std::string& name) const {
    return sources_.path().toStdString() + "/" + name;
}

void WindowTest::WriteFile(const std::string& path, const std::string& bytes) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A file that can't be opened reads as an empty string.
std::string WindowTest::ReadFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string WindowTest::Pattern(size_t size) {
    std::string bytes(size, '\0');
    // Offset 256 holds 5, not 0, so blocks of 256 bytes don't all look the same.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

QStringList WindowTest::SourceRowTexts(int column) const {
    QStringList texts;
    for (int i = 0; i < form_->ListView1->topLevelItemCount(); ++i)
        texts << form_->ListView1->topLevelItem(i)->text(column);
    return texts;
}

QStringList WindowTest::SavedJobCaptions() const {
    QStringList captions;
    for (int i = 0; i < form_->ListView2->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = form_->ListView2->topLevelItem(i);
        captions
            << QStringLiteral("%1:%2").arg(item->data(0, Qt::UserRole).toInt()).arg(item->text(0));
    }
    return captions;
}

// Seen stays false if no box opens or if the modal widget is of another kind, which is just
// closed.
SeenBox WindowTest::PressAndAnswerBox(const std::function<void()>& press) {
    SeenBox seen;
    ModalAnswer answer([&seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) {
            modal->close();
            return;
        }
        seen.Seen = true;
        seen.Title = box->windowTitle();
        seen.Text = box->text();
        seen.Icon = box->icon();
        seen.Buttons = box->standardButtons();
        // The fields are copied before this because dismissing the box lets press continue.
        // Without an OK button the box is rejected, so press can't hang on it.
        box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
    });
    press();
    return seen;
}

bool WindowTest::WaitForWorkersToEnd(int timeoutMs) {
    // Events are processed while waiting. A count already at zero returns true at once, so the run
    // must have started first.
    return QTest::qWaitFor([this] { return run_.ActiveWorkers.load() == 0; }, timeoutMs);
}

}  // namespace tavrel::test
