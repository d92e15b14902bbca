#include "AddressLookup.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "MountDialog.h"

namespace tavrel {

namespace {

// What the lookup's thread and the window's thread share. Besides Stop, the
// fields are touched on the window's thread only, by calls posted there.
struct LookupShared {
    std::shared_ptr<std::atomic<bool>> Stop = std::make_shared<std::atomic<bool>>(false);
    QEventLoop* Loop = nullptr;  // null once the window has stopped waiting
    QWidget* Window = nullptr;
    QDialog* Progress = nullptr;
    QLabel* ProgressText = nullptr;
    bool Asking = false;  // a login dialog is up
    QDialog* Dialog = nullptr;  // that dialog
    bool CloseAsked = false;    // the window was closed meanwhile
    std::optional<std::vector<SourceAddress>> Result;
};

// Runs `call` later on the window's thread (the application object's).
void OnWindowThread(std::function<void()> call) {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

// Asks the window's login dialog from the lookup's thread, which waits.
class WindowLoginPrompt : public LoginPrompt {
public:
    explicit WindowLoginPrompt(std::shared_ptr<LookupShared> shared) : shared_(std::move(shared)) {}

    LoginAnswer AskLogin(const LoginQuestion& question) override {
        auto reply = std::make_shared<std::promise<LoginAnswer>>();
        std::future<LoginAnswer> answer = reply->get_future();
        OnWindowThread([shared = shared_, reply, question] {
            LoginAnswer given;
            if (shared->Loop) {
                shared->Asking = true;
                shared->Progress->hide();
                MountDialog dialog(shared->Window);
                shared->Dialog = &dialog;
                given.Login = dialog.Ask(question);
                shared->Dialog = nullptr;
                shared->Asking = false;
                if (shared->Loop) shared->Progress->show();
            }
            reply->set_value(std::move(given));
        });
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return {};  // the application ended before it could ask
        }
    }

    // The mount is given up: its login dialog, if up, goes.
    void Abandon() override {
        OnWindowThread([shared = shared_] {
            if (shared->Dialog) shared->Dialog->reject();
        });
    }

private:
    std::shared_ptr<LookupShared> shared_;
};

// Holds the user's input to the window (and a close of it) while the window
// waits for the lookup, as a modal box would, without the box.
class InputHold : public QObject {
public:
    // onClose: the window was asked to close meanwhile.
    InputHold(QWidget* window, std::function<void()> onClose)
        : window_(window), onClose_(std::move(onClose)) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~InputHold() override { QCoreApplication::instance()->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!watched->isWidgetType() || static_cast<QWidget*>(watched)->window() != window_)
            return false;
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::Wheel:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ContextMenu:
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
                return true;
            case QEvent::ShortcutOverride:  // taken here, so no shortcut acts
                event->accept();
                return true;
            case QEvent::Close:
                event->ignore();
                if (watched == window_) onClose_();
                return true;
            default:
                return false;
        }
    }

private:
    QWidget* window_;
    std::function<void()> onClose_;
};

QDialog* MakeProgressBox(QWidget* window, QLabel*& text, const std::function<void()>& cancel) {
    auto* box = new QDialog(window);
    box->setObjectName(QStringLiteral("AddressLookupBox"));
    box->setWindowTitle(QStringLiteral("Tavrel"));
    // Not modal: InputHold keeps the window's input, and a modal box would
    // be taken for a question that waits for an answer.
    auto* layout = new QVBoxLayout(box);
    text = new QLabel(box);
    text->setTextFormat(Qt::PlainText);
    text->setMinimumWidth(360);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* busy = new QProgressBar(box);
    busy->setRange(0, 0);
    layout->addWidget(busy);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, box);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, box, cancel);
    QObject::connect(box, &QDialog::rejected, box, cancel);  // Escape
    return box;
}

}  // namespace

std::optional<std::vector<SourceAddress>> ResolveAddressesOffThread(
    const std::vector<std::string>& items, QWidget* window) {
    auto shared = std::make_shared<LookupShared>();
    QEventLoop loop;
    const auto cancel = [shared, &loop] {
        shared->Stop->store(true);
        loop.quit();
    };
    const std::unique_ptr<QDialog> progress(MakeProgressBox(window, shared->ProgressText, cancel));
    shared->Loop = &loop;
    shared->Window = window;
    shared->Progress = progress.get();
    // A close gives the lookup and its mount up (a login question open at
    // the server included), and is done once the lookup has ended.
    const InputHold hold(window, [shared, &cancel] {
        shared->CloseAsked = true;
        if (shared->Dialog) shared->Dialog->reject();
        cancel();
    });
    // Most look-ups take milliseconds: the box shows only for longer ones.
    QTimer::singleShot(500, progress.get(), [shared] {
        if (shared->Loop && !shared->Asking) shared->Progress->show();
    });

    std::thread([shared, items] {
        WindowLoginPrompt prompt(shared);
        AddressOptions options;
        options.LookupWait = kAddressLookupWait;
        options.Mount = true;
        options.Prompt = &prompt;
        options.Limits.Stop = shared->Stop;
        std::vector<SourceAddress> addresses;
        for (const std::string& item : items) {
            if (shared->Stop->load()) return;
            OnWindowThread([shared, item] {
                if (shared->Loop)
                    shared->ProgressText->setText(
                        QStringLiteral("Connecting to %1 ...").arg(QString::fromStdString(item)));
            });
            addresses.push_back(ResolveSourceAddress(item, options));
        }
        OnWindowThread([shared, addresses = std::move(addresses)]() mutable {
            if (!shared->Loop) return;
            shared->Result = std::move(addresses);
            shared->Loop->quit();
        });
    }).detach();

    loop.exec();
    // Cancelled, or the application is quitting: the thread's answers, if
    // any still come, find nobody waiting.
    shared->Loop = nullptr;
    shared->Stop->store(true);
    progress->hide();
    if (shared->CloseAsked) {
        AbandonPendingMounts();
        QTimer::singleShot(0, window, &QWidget::close);
    }
    return std::move(shared->Result);
}

}  // namespace tavrel
