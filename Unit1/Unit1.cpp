#include "Unit1.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "SameFileVoters.h"
#include "ChecksumDialog.h"
#include "DigestAtGo.h"
#include "GoRefusal.h"
#include "CloseWait.h"
#include "CurrentJob.h"
#include "ErrorBox.h"
#include "FolderRunView.h"
#include "JobFile.h"
#include "LinkLabel.h"
#include "PathParts.h"
#include "PauseCancel.h"
#include "QuitRelease.h"
#include "QuitRun.h"
#include "RecheckOffer.h"
#include "ReportList.h"
#include "RunChecks.h"
#include "RunState.h"
#include "RunTick.h"
#include "RunWorkers.h"
#include "SavedJobs.h"
#include "SourceDrops.h"
#include "SourceFileDialog.h"
#include "StartRun.h"

namespace tavrel {

TForm1* Form1 = nullptr;

namespace {

constexpr int kRowIdRole = Qt::UserRole;
constexpr int kRowPathRole = Qt::UserRole + 1;
constexpr int kJobNumberRole = Qt::UserRole;
constexpr int kReadColumn = 1;
constexpr int kStateColumn = 2;
constexpr auto kCloseQuickWait = std::chrono::milliseconds(500);
constexpr auto kQuitOfferDelay = std::chrono::seconds(3);
constexpr auto kCloseUnseenWait = std::chrono::seconds(30);
QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

void Place(QWidget* widget, const char* name, int left, int top, int width, int height) {
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int left, int top, int width,
                  int height) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    Place(label, name, left, top, width, height);
    return label;
}

// What Go shows while StartRun plans the blocks: the window gets no chance to
// repaint until Go returns, so every change is painted at once.
class StartProgress : public StartObserver {
public:
    StartProgress(QStatusBar* bar, QLabel* panel, QProgressBar* progress)
        : bar_(bar), panel_(panel), progress_(progress) {}

    void ShowStatus(const std::string& text) override {
        panel_->setText(Q(text));
        bar_->repaint();
    }
    void ShowProgress(int percent) override {
        if (progress_->value() == percent) return;
        progress_->setValue(percent);
        progress_->repaint();
    }

private:
    QStatusBar* bar_;
    QLabel* panel_;
    QProgressBar* progress_;
};

}  // namespace

TForm1::TForm1(std::string dataDir, RunState& run, bool runFormCreate, QWidget* parent)
    : QWidget(parent), dataDir_(std::move(dataDir)), run_(run) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromLatin1(kAppTitle));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // The boxes were laid out for an 8-point bitmap font; a condensed 10 px
    // sans fits every text in them.
    QFont formFont(QStringLiteral("DejaVu Sans Condensed"));
    formFont.setPixelSize(10);
    formFont.setStyleHint(QFont::SansSerif);
    setFont(formFont);
    setFixedSize(539, 274);

    CreateControls();
    WireHandlers();
    if (runFormCreate) Guarded(this, [this] { FormCreate(); });
}

TForm1::~TForm1() {
    // Workers post to this window: none may outlive it.
    if (phase_ != RunPhase::Idle) StopRunForGood();
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::CreateControls() {
    ListView1 = new QTreeWidget(this);
    Place(ListView1, "ListView1", 0, 0, 425, 193);
    SetUpReportList(ListView1,
                    {QStringLiteral("Path"), QStringLiteral("Read"), QStringLiteral("State")},
                    {80, 80});
    ListView1->setAccessibleName(QStringLiteral("Sources"));
    ListView1->setContextMenuPolicy(Qt::CustomContextMenu);

    Label1 = MakeLabel(this, "Label1", "Pause host after read error:", 16, 208, 128, 13);

    CSpinEdit1 = new TCSpinEdit(this);
    Place(CSpinEdit1, "CSpinEdit1", 152, 200, 81, 22);
    CSpinEdit1->setSingleStep(1);
    CSpinEdit1->setValue(5000);
    CSpinEdit1->setAccessibleName(Label1->text());
    Label1->setBuddy(CSpinEdit1);

    Label2 = MakeLabel(this, "Label2", "msec", 240, 208, 25, 13);
    Label3 = MakeLabel(this, "Label3", "Read block size:", 16, 232, 79, 13);

    CSpinEdit2 = new TCSpinEdit(this);
    Place(CSpinEdit2, "CSpinEdit2", 152, 224, 81, 22);
    CSpinEdit2->setSingleStep(64);
    CSpinEdit2->setValue(1024);
    CSpinEdit2->setToolTip(QStringLiteral("Changing this option for loaded job will discard it!"));
    CSpinEdit2->setAccessibleName(Label3->text());
    Label3->setBuddy(CSpinEdit2);

    Label4 = MakeLabel(this, "Label4", "KBytes", 240, 232, 33, 13);

    Button1 = new QPushButton(QStringLiteral("Go"), this);
    Place(Button1, "Button1", 280, 200, 75, 25);
    Button1->setAutoDefault(false);

    StatusBar1 = new QStatusBar(this);
    Place(StatusBar1, "StatusBar1", 0, 255, 401, 19);
    StatusBar1->setSizeGripEnabled(false);
    // Placed by hand: the bar's own layout would add margins and gaps.
    const int panelLeft[3] = {0, 100, 300};
    const int panelWidth[3] = {100, 200, 101};
    for (int i = 0; i < 3; ++i) {
        auto* panel = new QLabel(StatusBar1);
        panel->setObjectName(QStringLiteral("Panel%1").arg(i));
        panel->setGeometry(panelLeft[i], 0, panelWidth[i], 19);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setIndent(3);
        panels_[i] = panel;
    }

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Add1 = PopupMenu1->addAction(QStringLiteral("Add"));
    Add1->setObjectName(QStringLiteral("Add1"));
    Add1->setShortcut(QKeySequence(Qt::Key_Insert));
    Delete1 = PopupMenu1->addAction(QStringLiteral("Delete"));
    Delete1->setObjectName(QStringLiteral("Delete1"));
    Delete1->setShortcut(QKeySequence(Qt::Key_Delete));
    for (QAction* action : {Add1, Delete1}) {
        // The keys act only while the source list has the focus.
        action->setShortcutContext(Qt::WidgetShortcut);
        ListView1->addAction(action);
    }
    ListView1->installEventFilter(this);

    ProgressBar1 = new QProgressBar(this);
    Place(ProgressBar1, "ProgressBar1", 400, 257, 139, 17);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    Button2 = new QPushButton(QStringLiteral("Pause"), this);
    Place(Button2, "Button2", 280, 224, 75, 25);
    Button2->setAutoDefault(false);
    Button2->setEnabled(false);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(500);

    OpenDialog1 = new SourceFileDialog(this);

    ListView2 = new QTreeWidget(this);
    Place(ListView2, "ListView2", 432, 0, 105, 193);
    SetUpReportList(ListView2, {QStringLiteral("Saved jobs")}, {});
    ListView2->setAccessibleName(QStringLiteral("Saved jobs"));
    ListView2->setContextMenuPolicy(Qt::CustomContextMenu);

    PopupMenu2 = new QMenu(this);
    PopupMenu2->setObjectName(QStringLiteral("PopupMenu2"));
    Load1 = PopupMenu2->addAction(QStringLiteral("Load"));
    Load1->setObjectName(QStringLiteral("Load1"));
    Delete2 = PopupMenu2->addAction(QStringLiteral("Delete"));
    Delete2->setObjectName(QStringLiteral("Delete2"));

    Label5 = MakeLabel(this, "Label5", "v1.0 beta", 490, 200, 45, 13);
    QPalette red = Label5->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    Label5->setPalette(red);

    // The boxes are too narrow for the whole addresses: the texts name them
    // in short, the targets are the full links.
    Label6 = new LinkLabel(this);
    Label6->setText(QStringLiteral(" tavrel.example.org"));
    Place(Label6, "Label6", 426, 216, 109, 13);

    Label7 = new LinkLabel(this);
    Label7->setText(QStringLiteral("Mail support"));
    Place(Label7, "Label7", 440, 232, 97, 13);

    // Paste and copy come after the designed items; copy is a key only.
    Paste1 = PopupMenu1->addAction(QStringLiteral("Paste"));
    Paste1->setObjectName(QStringLiteral("Paste1"));
    Paste1->setShortcut(QKeySequence::Paste);
    Copy1 = new QAction(QStringLiteral("Copy"), ListView1);
    Copy1->setObjectName(QStringLiteral("Copy1"));
    Copy1->setShortcut(QKeySequence::Copy);
    for (QAction* action : {Paste1, Copy1}) {
        action->setShortcutContext(Qt::WidgetShortcut);
        ListView1->addAction(action);
    }
    PopupMenu1->addSeparator();
    Checksum1 = PopupMenu1->addAction(QStringLiteral("Checksum..."));
    Checksum1->setObjectName(QStringLiteral("Checksum1"));
    ChecksumDialog1 = new ChecksumDialog(this);
    // A setting of the job, kept in its section: written at Go, read at Load.
    Compare1 = PopupMenu1->addAction(QStringLiteral("Compare sources"));
    Compare1->setObjectName(QStringLiteral("Compare1"));
    Compare1->setCheckable(true);
    new SourceDropTarget(
        ListView1->viewport(), [this] { return !WorkersAlive(); },
        [this](const std::vector<std::string>& items) {
            Guarded(this, [this, &items] { AddSourceItems(items); });
        });

    for (QWidget* widget : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(Label2),
                            static_cast<QWidget*>(Label3), static_cast<QWidget*>(Label4),
                            static_cast<QWidget*>(Label5), static_cast<QWidget*>(Label6),
                            static_cast<QWidget*>(Label7), static_cast<QWidget*>(StatusBar1),
                            static_cast<QWidget*>(ProgressBar1)})
        widget->setFocusPolicy(Qt::NoFocus);

    setTabOrder(ListView1, CSpinEdit1);
    setTabOrder(CSpinEdit1, CSpinEdit2);
    setTabOrder(CSpinEdit2, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, ListView2);
}

void TForm1::WireHandlers() {
    auto guard = [this](void (TForm1::*handler)()) {
        return [this, handler] { Guarded(this, [this, handler] { (this->*handler)(); }); };
    };
    connect(Button1, &QPushButton::clicked, this, guard(&TForm1::Button1Click));
    connect(Button2, &QPushButton::clicked, this, guard(&TForm1::Button2Click));
    connect(Timer1, &QTimer::timeout, this, guard(&TForm1::Timer1Timer));
    connect(Add1, &QAction::triggered, this, guard(&TForm1::Add1Click));
    connect(Delete1, &QAction::triggered, this, guard(&TForm1::Delete1Click));
    connect(Checksum1, &QAction::triggered, this, guard(&TForm1::Checksum1Click));
    connect(PopupMenu1, &QMenu::aboutToShow, this, guard(&TForm1::PopupMenu1Popup));
    connect(PopupMenu2, &QMenu::aboutToShow, this, guard(&TForm1::PopupMenu2Popup));
    connect(Load1, &QAction::triggered, this, guard(&TForm1::Load1Click));
    connect(Delete2, &QAction::triggered, this, guard(&TForm1::Delete2Click));
    Label6->OnClick = guard(&TForm1::Label6Click);
    Label7->OnClick = guard(&TForm1::Label7Click);
    connect(Paste1, &QAction::triggered, this, guard(&TForm1::Paste1Click));
    connect(Copy1, &QAction::triggered, this, guard(&TForm1::Copy1Click));

    connect(ListView1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        PopupMenu1->popup(ListView1->viewport()->mapToGlobal(at));
    });
    connect(ListView2, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        PopupMenu2->popup(ListView2->viewport()->mapToGlobal(at));
    });
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (centred_) return;
    centred_ = true;
    if (const QScreen* desktop = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(desktop->availableGeometry().center());
        move(frame.topLeft());
    }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ListView1 && event->type() == QEvent::ShortcutOverride) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Refresh the items' state before Qt decides whether the key acts;
        // the event is left unaccepted so that the shortcut still runs.
        if (key == Qt::Key_Insert || key == Qt::Key_Delete ||
            static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste))
            Guarded(this, [this] { PopupMenu1Popup(); });
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::closeEvent(QCloseEvent* event) {
    // A close that comes while an earlier one waits for the workers (its box
    // runs the events) is that same close: the first one ends the window.
    if (closing_) {
        event->ignore();
        return;
    }
    Guarded(this, [this] { FormClose(); });
    event->accept();
}

void TForm1::FormCreate() {
    std::string iniPath = dataDir_;
    if (iniPath.empty() || iniPath.back() != '/') iniPath += '/';
    iniPath += "tavrel.ini";
    jobFile_ = std::make_unique<JobFile>(iniPath);
    // The queue and the locks live in the run state, created with it.
    jobSection_ = ChooseCurrentJob(*jobFile_);
    RefreshSavedJobs();
}

void TForm1::FormClose() {
    if (closing_) return;
    std::optional<EndResult> ended;
    if (phase_ != RunPhase::Idle) {
        ended = StopRunForGood();
        if (!ended) {
            // A worker hangs in a read and may still come back to the store
            // (which is closed and refuses it): it stays alive until the
            // process ends.
            (void)jobFile_.release();
            return;
        }
    }
    jobFile_.reset();
    // What the end of the run has to say is said before the program ends.
    if (ended && !closingForSignal_) (void)ShowEndMessages(*ended);
}

void TForm1::CloseForSignal() {
    if (closingForSignal_) return;
    closingForSignal_ = true;
    hide();
    Guarded(this, [this] { FormClose(); });
}

std::optional<EndResult> TForm1::StopRunForGood() {
    // From here on no tick runs, so none can end the file under way nor start
    // the next one of a folder while the close waits for the workers (the
    // wait box runs the window's events).
    closing_ = true;
    Timer1->stop();
    if (folderRun_) folderRun_->Stop();
    notice_.ClearProgress();
    if (run_.Paused) {
        run_.Paused = false;
        ResumeRun(run_);
    }
    // Most workers end within moments: the block in hand is finished and a
    // rest is cut short. Only a read that hangs keeps one longer.
    bool stopped = StopRunForClose(run_, kCloseQuickWait);
    if (!stopped && isVisible()) {
        CloseWaitDialog wait(
            this, [this] { return run_.ActiveWorkers.load(); }, kQuitOfferDelay);
        stopped = wait.WaitForWorkers();
    } else if (!stopped && !closingForSignal_) {
        // No window to ask through (the program is ending): wait a while longer.
        stopped = StopRunForClose(run_, kCloseUnseenWait);
    }
    if (!stopped) {
        // Every finished block is recorded: leaving now is as safe as a kill.
        // The process may linger until the hung read returns, so what another
        // program needs goes first: the job file, the .tmp, the window on the
        // screen and the data folder.
        LetGoOfRunForQuit(run_);
        jobFile_->Close();
        if (folderRun_) folderRun_->Stop();
        SetPhase(RunPhase::Idle);
        HideWindowsForQuit();
        ReleaseForQuit();
        quitNow_();
        return std::nullopt;
    }
    EndResult result = FinishRun();
    SetPhase(RunPhase::Idle);
    closing_ = false;
    return result;
}

bool TForm1::WorkersAlive() const {
    return run_.ActiveWorkers.load() != 0;
}

void TForm1::SetPhase(RunPhase phase) {
    phase_ = phase;
    Button1->setText(phase == RunPhase::Idle ? QStringLiteral("Go") : QStringLiteral("Cancel"));
}

// ---- Source list ----

void TForm1::AddSourceRow(const std::string& path) {
    auto* item = new QTreeWidgetItem(ListView1);
    const uint64_t id = nextRowId_++;
    item->setText(0, QFile::decodeName(QByteArray::fromStdString(path)));
    item->setText(kReadColumn, QString());
    item->setText(kStateColumn, QString());
    item->setData(0, kRowIdRole, QVariant::fromValue<qulonglong>(id));
    item->setData(0, kRowPathRole, QByteArray::fromStdString(path));
    rowsById_.insert(id, item);
}

SourceRow TForm1::MakeSourceRow(const QTreeWidgetItem* item) {
    const uint64_t id = item->data(0, kRowIdRole).toULongLong();
    SourceRow row;
    row.Path = RowPath(item);
    auto mailbox = std::make_shared<RowMailbox>();
    row.ReportRead = [this, id, mailbox](const std::string& text) {
        PostRowText(id, mailbox, &RowMailbox::Read, text);
    };
    row.ReportState = [this, id, mailbox](const std::string& text) {
        PostRowText(id, mailbox, &RowMailbox::State, text);
    };
    return row;
}

std::string TForm1::RowPath(const QTreeWidgetItem* item) {
    return item->data(0, kRowPathRole).toByteArray().toStdString();
}

void TForm1::ClearSourceRows() {
    rowsById_.clear();
    ListView1->clear();
}

// Runs on a worker's thread. A text waits in the row's mailbox until the
// window's thread takes it; a newer text of the same column replaces it, so a
// fast worker cannot flood the window with texts nobody would see.
void TForm1::PostRowText(uint64_t rowId, const std::shared_ptr<RowMailbox>& mailbox,
                         std::optional<std::string> RowMailbox::*column, const std::string& text) {
    {
        std::lock_guard lock(mailbox->Lock);
        (*mailbox).*column = text;
        if (mailbox->Posted) return;
        mailbox->Posted = true;
    }
    QMetaObject::invokeMethod(
        this,
        [this, rowId, mailbox] {
            std::optional<std::string> read, state;
            {
                std::lock_guard lock(mailbox->Lock);
                read.swap(mailbox->Read);
                state.swap(mailbox->State);
                mailbox->Posted = false;
            }
            if (read) ApplyRowText(rowId, kReadColumn, *read);
            if (state) ApplyRowText(rowId, kStateColumn, *state);
        },
        Qt::QueuedConnection);
}

void TForm1::ApplyRowText(uint64_t rowId, int column, const std::string& text) {
    QTreeWidgetItem* item = rowsById_.value(rowId, nullptr);
    if (!item) return;  // the row was removed after its run
    item->setText(column, Q(text));
}

void TForm1::Add1Click() {
    if (WorkersAlive()) return;
    const std::optional<QString> chosen = OpenDialog1->ChoosePath();
    if (!chosen) return;
    const std::string path = QFile::encodeName(*chosen).toStdString();
    // One path per line in the job file, read back at most 2047 bytes long.
    const std::string problem = StoredPathProblem(path, "The path of the chosen file");
    if (!problem.empty()) {
        QMessageBox::warning(this, QString::fromLatin1(kAppTitle),
                             Q(problem + " It cannot be kept in the job file; please choose "
                                         "the file through another path."));
        return;
    }
    AddSourceRow(path);
}

void TForm1::Delete1Click() {
    if (WorkersAlive()) return;
    // Taken first: removing a row makes the view select its neighbour.
    QList<QTreeWidgetItem*> selected = ListView1->selectedItems();
    std::sort(selected.begin(), selected.end(), [this](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return ListView1->indexOfTopLevelItem(a) > ListView1->indexOfTopLevelItem(b);
    });
    for (QTreeWidgetItem* item : selected) {
        rowsById_.remove(item->data(0, kRowIdRole).toULongLong());
        delete item;
    }
    // The view selects a neighbour of the row that went; a held Del would
    // then remove row after row. The focus stays there, with nothing selected.
    if (!selected.isEmpty()) ListView1->clearSelection();
    // A checksum belongs to the file of the rows; with none left, it goes.
    if (ListView1->topLevelItemCount() == 0) {
        digest_.reset();
        digestNotes_.clear();
    }
}

void TForm1::Checksum1Click() {
    // Seen at any time; changed only while no run is under way.
    const auto answer = ChecksumDialog1->Ask(digest_, digestNotes_, phase_ == RunPhase::Idle);
    if (!answer || phase_ != RunPhase::Idle) return;
    digest_ = *answer;
    digestNotes_.clear();
}

void TForm1::PopupMenu1Popup() {
    const bool idle = !WorkersAlive();
    Add1->setEnabled(idle);
    Delete1->setEnabled(idle);
    Compare1->setEnabled(idle);
    Paste1->setEnabled(idle);
}

void TForm1::Paste1Click() {
    if (WorkersAlive()) return;
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    if (clip) AddSourceItems(SourceItems(*clip));
}

void TForm1::Copy1Click() {
    // In list order, whatever order they were selected in.
    std::vector<std::string> paths;
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i)
        if (QTreeWidgetItem* item = ListView1->topLevelItem(i); item->isSelected())
            paths.push_back(RowPath(item));
    if (!paths.empty()) QGuiApplication::clipboard()->setText(PathLines(paths));
}

void TForm1::AddSourceItems(const std::vector<std::string>& items) {
    if (WorkersAlive() || items.empty()) return;
    const SourceBatch batch = ResolveSourceItems(items, this);
    if (!batch.Problem.empty()) {
        QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kAppTitle), Q(batch.Problem),
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return;
    }
    for (const std::string& path : batch.Paths) AddSourceRow(path);
}

// ---- Go, the monitor, pause and cancel ----

void TForm1::Button1Click() {
    if (phase_ != RunPhase::Idle) {
        if (folderRun_) folderRun_->Stop();
        CancelRun(run_);
        phase_ = RunPhase::Stopping;
        return;
    }
    const int rowCount = ListView1->topLevelItemCount();
    if (rowCount == 0 || !jobFile_) return;
    if (FolderRunView::TakeGo(*this)) return;

    StartInput input;
    for (int i = 0; i < rowCount; ++i) {
        SourceRow row = MakeSourceRow(ListView1->topLevelItem(i));
        input.Rows.push_back(std::move(row));
    }
    input.PauseSetting = CSpinEdit1->Value();
    input.BlockSizeSetting = CSpinEdit2->Value();
    input.Jobs = jobFile_.get();
    input.JobSection = FileRunSection(*jobFile_, jobSection_);
    input.DataDir = dataDir_;
    input.Digest = digest_;
    input.Compare = Compare1->isChecked();

    // Go shows "Preprocess: " and the plan's progress as it goes. A Go that
    // starts nothing, also one that fails late, puts back what was shown.
    const QString shownStatus = panels_[2]->text();
    const int shownProgress = ProgressBar1->value();
    const auto restoreShown = [&] {
        panels_[2]->setText(shownStatus);
        ProgressBar1->setValue(shownProgress);
    };
    StartProgress progress(StatusBar1, panels_[2], ProgressBar1);
    StartResult result;
    try {
        result = StartRun(run_, std::move(input), progress);
    } catch (...) {
        restoreShown();
        throw;
    }
    if (result.Outcome != StartOutcome::Started && result.Outcome != StartOutcome::NoSize)
        restoreShown();
    switch (result.Outcome) {
        case StartOutcome::NothingToDo:
            return;
        case StartOutcome::SizesDiffer: {
            QMessageBox box(QMessageBox::Critical, QStringLiteral("Can't accept source files"),
                            QStringLiteral("Please use only SAME source files!"), QMessageBox::Ok,
                            this);
            box.setObjectName(QStringLiteral("MismatchBox"));
            box.exec();
            return;
        }
        case StartOutcome::Refused:
            if (result.Recheckable) {
                // The sources agree against the .tmp: the same way out as a
                // checksum mismatch.
                RecheckOfferInput offer;
                offer.Mismatch = Q(result.Reason);
                offer.Jobs = jobFile_.get();
                offer.Section = result.Section;
                offer.DataDir = dataDir_;
                offer.Files = run_.Files;
                offer.CanCompare = DistinctSourceCount() >= 2;
                if (OfferRecheck(this, offer) != RecheckChoice::CopyAgain) return;
                if (offer.CanCompare) Compare1->setChecked(true);
                Button1Click();
                return;
            }
            if (ShowGoRefusal(this, result) == GoRefusalChoice::TakeNewChecksum) {
                // The sum file was corrected: its checksum replaces the job's.
                digest_ = result.Digest;
                digestNotes_.clear();
                Button1Click();
            }
            return;
        case StartOutcome::FinishedEarlier: {
            jobSection_ = result.Section;
            RefreshSavedJobs();
            QMessageBox box(QMessageBox::Information, QString::fromLatin1(kAppTitle),
                            Q(result.Reason), QMessageBox::Ok, this);
            box.exec();
            return;
        }
        case StartOutcome::Started:
            // A new list for another file leaves an unfinished job saved and
            // takes a free section, which becomes the current job.
            jobSection_ = result.Section;
            digest_ = result.Digest;
            digestNotes_ = result.Notes;
            panels_[2]->setToolTip(QString());
            break;
        case StartOutcome::NoSize:
            break;
    }
    Timer1->start();
    CSpinEdit1->setEnabled(false);
    CSpinEdit2->setEnabled(false);
    SetPhase(RunPhase::Running);
    RefreshSavedJobs();
}

void TForm1::Timer1Timer() {
    if (closing_ || run_.Paused || phase_ == RunPhase::Idle) return;
    Button2->setEnabled(true);
    if (folderRun_) {
        if (!folderRun_->Tick()) return;
        const std::unique_ptr<FolderRunView> ended = std::move(folderRun_);
        ended->ShowEnd();
        return;
    }
    const RunTickResult tick = RunTick(run_);
    if (tick.HasStatus) {
        panels_[0]->setText(Q(tick.Status.SpeedText));
        panels_[1]->setText(Q(tick.Status.SizeText));
        panels_[2]->setText(Q(tick.Status.TimeText));
        ProgressBar1->setValue(std::clamp(tick.Status.Percent, 0, 100));
        notice_.ShowProgress(ProgressBar1->value());
    }
    if (!tick.Ended) return;

    Timer1->stop();
    const bool cancelled = phase_ == RunPhase::Stopping;
    const EndResult result = FinishRun();
    if (result.Outcome == EndOutcome::Complete) {
        RefreshSavedJobs();
        panels_[0]->setText(QStringLiteral("Completed"));
        if (result.Verified) {
            // The times give way to what the file was checked against.
            panels_[2]->setText(Q(std::string(DigestName(result.Verified->Kind)) + " verified"));
            panels_[2]->setToolTip(Q("Verified against " + DescribeDigest(*result.Verified)));
        }
        // The job is done: its checksum does not carry over to the next file.
        digest_.reset();
        digestNotes_.clear();
    }
    Button2->setEnabled(false);
    SetPhase(RunPhase::Idle);
    CSpinEdit1->setEnabled(true);
    notice_.ClearProgress();
    // Before the boxes, which wait for someone to come back to the window.
    if (!isActiveWindow() && result.Outcome != EndOutcome::NotStarted) {
        const QTreeWidgetItem* first = ListView1->topLevelItem(0);
        const std::string name = first ? FileNamePart(RowPath(first)) : std::string();
        notice_.Notify(name.empty() ? QString::fromLatin1(kAppTitle)
                                    : QFile::decodeName(QByteArray::fromStdString(name)),
                       EndText(result, cancelled));
    }
    if (!ShowEndMessages(result)) return;
    // The recheck dropped the records that no majority backs: Go copies those
    // blocks again, voted on where there are sources to vote.
    if (DistinctSourceCount() >= 2) Compare1->setChecked(true);
    Button1Click();
}

QString TForm1::EndText(const EndResult& result, bool cancelled) const {
    // What the status bar and the end's message boxes say, in their order.
    QStringList lines;
    if (result.Outcome == EndOutcome::Complete) lines << panels_[0]->text();
    if (result.Outcome == EndOutcome::RenameFailed || result.Outcome == EndOutcome::TmpTooShort ||
        result.Outcome == EndOutcome::ChecksumFailed)
        lines << Q(ErrorBoxText(result.Message));
    if (!result.EraseError.empty()) lines << Q(ErrorBoxText(result.EraseError));
    if (!result.RunError.empty()) lines << Q(ErrorBoxText(result.RunError));
    if (lines.isEmpty())
        lines << (cancelled ? QStringLiteral("Cancelled") : QStringLiteral("Stopped"))
              << panels_[1]->text();
    return lines.join(u'\n');
}

EndResult TForm1::FinishRun() {
    if (folderRun_) {
        // No further file of the folder starts.
        const EndResult result = folderRun_->EndForClose();
        folderRun_.reset();
        return result;
    }
    const EndResult result = EndRun(run_);
    const std::string deleted = std::exchange(deletedRunJob_, std::string());
    // A complete run took the .tmp to its final name, and one whose rename
    // failed keeps the whole file in it; only a run that stopped short (or
    // whose .tmp something cut short) leaves a .tmp that nothing needs now.
    const bool partial =
        result.Outcome == EndOutcome::Incomplete || result.Outcome == EndOutcome::TmpTooShort;
    if (!deleted.empty() && jobFile_ && partial)
        RemoveUnusedTemp(*jobFile_, deleted, dataDir_, std::string());
    return result;
}

bool TForm1::ShowEndMessages(const EndResult& result) {
    if (!result.Notes.empty()) {
        std::string notes;
        for (const std::string& note : result.Notes) notes += (notes.empty() ? "" : "\n\n") + note;
        QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kAppTitle), Q(notes),
                        QMessageBox::Ok, this);
        box.exec();
    }
    bool copyAgain = false;
    if (result.Outcome == EndOutcome::ChecksumFailed && result.Recheckable && jobFile_) {
        RecheckOfferInput offer;
        offer.Mismatch = Q(ErrorBoxText(result.Message));
        offer.Jobs = jobFile_.get();
        offer.Section = jobSection_;
        offer.DataDir = dataDir_;
        offer.Files = run_.Files;
        offer.CanCompare = DistinctSourceCount() >= 2;
        copyAgain = OfferRecheck(this, offer) == RecheckChoice::CopyAgain;
    } else if (result.Outcome == EndOutcome::RenameFailed ||
               result.Outcome == EndOutcome::TmpTooShort ||
               result.Outcome == EndOutcome::ChecksumFailed) {
        QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kAppTitle),
                        Q(ErrorBoxText(result.Message)), QMessageBox::Ok, this);
        box.exec();
    }
    if (!result.VoteReport.empty()) {
        // Which sources disagreed where: a lying copy, or blocks left unrecorded.
        QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kAppTitle),
                        Q(ErrorBoxText(result.VoteReport)), QMessageBox::Ok, this);
        box.setObjectName(QStringLiteral("VoteBox"));
        box.exec();
    }
    if (!result.EraseError.empty()) ShowErrorText(this, result.EraseError);
    if (!result.RunError.empty()) ShowErrorText(this, result.RunError);
    return copyAgain;
}

int TForm1::DistinctSourceCount() const {
    // As compare mode counts them before any opens: "a//f" and "a/f" are one.
    std::vector<SourceRow> rows(static_cast<size_t>(ListView1->topLevelItemCount()));
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i].Path = RowPath(ListView1->topLevelItem(static_cast<int>(i)));
    return AssignVoters(rows);
}

void TForm1::Button2Click() {
    run_.Paused = !run_.Paused;
    if (run_.Paused) {
        PauseRun(run_);
        Button2->setText(QStringLiteral("Resume"));
        Button1->setEnabled(false);
    } else {
        ResumeRun(run_);
        Button2->setText(QStringLiteral("Pause"));
        Button1->setEnabled(true);
    }
}

// ---- What a folder run asks of the window ----

std::vector<std::string> TForm1::RowPaths() const {
    std::vector<std::string> paths;
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i)
        paths.push_back(RowPath(ListView1->topLevelItem(i)));
    return paths;
}

std::vector<SourceRow> TForm1::SourceRows() {
    std::vector<SourceRow> rows;
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i)
        rows.push_back(MakeSourceRow(ListView1->topLevelItem(i)));
    return rows;
}

int TForm1::PauseSetting() const { return CSpinEdit1->Value(); }
int TForm1::BlockSizeSetting() const { return CSpinEdit2->Value(); }
void TForm1::SetBlockSizeSetting(int kbytes) { CSpinEdit2->SetValue(kbytes); }
bool TForm1::CompareSetting() const { return Compare1->isChecked(); }
void TForm1::TurnCompareOn() { Compare1->setChecked(true); }

void TForm1::EnableSettings(bool pause, bool blockSize) {
    CSpinEdit1->setEnabled(pause);
    CSpinEdit2->setEnabled(blockSize);
}

void TForm1::EnablePause(bool enabled) { Button2->setEnabled(enabled); }
QString TForm1::StatusText(int panel) const { return Panel(panel)->text(); }
void TForm1::ShowStatusText(int panel, const QString& text) { Panel(panel)->setText(text); }
void TForm1::RepaintStatus() { StatusBar1->repaint(); }
int TForm1::Progress() const { return ProgressBar1->value(); }
void TForm1::SetProgress(int percent) { ProgressBar1->setValue(percent); }
void TForm1::StartMonitor() { Timer1->start(); }
void TForm1::StopMonitor() { Timer1->stop(); }
bool TForm1::MonitorRunning() const { return Timer1->isActive(); }
void TForm1::TickNow() {
    Guarded(this, [this] { Timer1Timer(); });
}
void TForm1::AdoptFolderRun(std::unique_ptr<FolderRunView> view) { folderRun_ = std::move(view); }

// ---- Saved jobs ----

void TForm1::RefreshSavedJobs() {
    ListView2->clear();
    if (!jobFile_) return;
    for (const SavedJob& job : ListSavedJobs(*jobFile_)) {
        auto* item = new QTreeWidgetItem(ListView2);
        item->setText(0, SavedJobCaption(*jobFile_, job));
        item->setToolTip(0, item->text(0));  // the column is narrow
        item->setData(0, kJobNumberRole, job.Number);
    }
}

void TForm1::PopupMenu2Popup() {
    // A folder run goes on from file to file: its rows and job stay put.
    const bool idle = !WorkersAlive() && !folderRun_;
    Load1->setEnabled(idle);
    Delete2->setEnabled(idle);
}

void TForm1::Load1Click() {
    if (WorkersAlive() || folderRun_ || !jobFile_) return;
    const QList<QTreeWidgetItem*> selected = ListView2->selectedItems();
    if (selected.isEmpty()) return;
    const int number = selected.first()->data(0, kJobNumberRole).toInt();
    ClearSourceRows();
    jobSection_ = JobSectionName(number);
    const LoadedJob job = LoadSavedJob(*jobFile_, jobSection_);
    CSpinEdit1->SetValue(job.PauseMs);
    CSpinEdit2->SetValue(job.BlockKb);
    Compare1->setChecked(job.Compare);
    // The job's blocks were recorded with this size: it stays fixed. A size
    // that no run can use (a hand-edited or foreign job file) recorded
    // nothing; it stays open to change, and Go says why it refuses it.
    CSpinEdit2->setEnabled(!BlockSizeUsable(job.BlockKb));
    for (const std::string& path : job.Sources) AddSourceRow(path);
    digest_ = ReadJobDigest(*jobFile_, jobSection_);
    digestNotes_.clear();
    if (const auto damaged = DamagedJobDigest(*jobFile_, jobSection_))
        digestNotes_.push_back(DamagedDigestText(jobSection_, *damaged));
}

void TForm1::Delete2Click() {
    if (WorkersAlive() || folderRun_ || !jobFile_) return;
    const QList<QTreeWidgetItem*> selected = ListView2->selectedItems();
    if (selected.isEmpty()) return;
    const int number = selected.first()->data(0, kJobNumberRole).toInt();
    // A run that has not ended yet still owns its .tmp: when this is its job,
    // the .tmp goes once the run has ended.
    std::string busyFileName;
    if (phase_ != RunPhase::Idle && run_.TargetPath) busyFileName = FileNamePart(*run_.TargetPath);
    const std::string fileName = jobFile_->ReadString(JobSectionName(number), "fname", "");
    DeleteSavedJobOrFolder(*jobFile_, number, dataDir_, busyFileName);
    if (!busyFileName.empty() && fileName == busyFileName) deletedRunJob_ = fileName;
    RefreshSavedJobs();
}

// ---- Links ----

void TForm1::Label6Click() {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(kWebAddress)));
}

void TForm1::Label7Click() {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(kMailLink)));
}

}  // namespace tavrel
