// One temporary data folder, one run state and one window per test, plus
// helpers to answer the modal boxes that the window opens.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <string>

#include "RunState.h"
#include "Unit1.h"

QT_BEGIN_NAMESPACE
// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '[' << texts.join("|").toStdString() << ']';
}
QT_END_NAMESPACE

namespace tavrel::test {

// Answers the next modal widget that opens, from the event loop it runs in.
class ModalAnswer {
public:
    explicit ModalAnswer(std::function<void(QWidget*)> act);
    ~ModalAnswer();
    bool Answered() const { return answered_; }

private:
    std::unique_ptr<QTimer> timer_;
    bool answered_ = false;
};

// What a message box showed before it was dismissed.
struct SeenBox {
    bool Seen = false;
    QString Title;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons Buttons;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the window on the data folder; FormCreate runs.
    TForm1& MakeForm();
    // Shows the window and waits until it is active, for focus and keys.
    void ShowActive();

    std::string DataDir() const;
    std::string Path(const std::string& name) const;
    void WriteFile(const std::string& path, const std::string& bytes) const;
    std::string ReadFile(const std::string& path) const;
    // Bytes 0, 1, 2 ... modulo 251, so that misplaced blocks show.
    static std::string Pattern(size_t size);

    QStringList SourceRowTexts(int column) const;
    QStringList SavedJobCaptions() const;

    // Runs `press` and dismisses the message box it opens, recording it.
    SeenBox PressAndAnswerBox(const std::function<void()>& press);

    // Waits for every worker to end (a hang guard, not a timing assumption).
    bool WaitForWorkersToEnd(int timeoutMs = 30000);

    QTemporaryDir dir_;
    QTemporaryDir sources_;
    RunState run_;
    std::unique_ptr<TForm1> form_;
};

}  // namespace tavrel::test
