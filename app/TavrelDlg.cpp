#include "app/TavrelDlg.h"

#include "app/PassIni.h"
#include "app/channel/WindowMessages.h"
#include "manual/ManualDownload.h"
#include "net/Settings.h"
#include "registration/ChangeUserInfo.h"
#include "registration/PolicyAgreement.h"
#include "registration/RegistrationDialog.h"
#include "resources/DialogTemplates.h"
#include "resources/MessageBox.h"
#include "resources/ProgramIcon.h"
#include "text/ControlText.h"
#include "text/UiText.h"
#include "text/Utf.h"
#include "update/CardPaths.h"
#include "update/SelfUpdate.h"
#include "update/UpdateRun.h"
#include "update/signing/Signature.h"
#include "wifi/dialog/WiFiSettingsDlg.h"

#include <QAbstractEventDispatcher>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

namespace korvane {

namespace {

constexpr int kMainDialogId = 102;

// A window message as a posted Qt event: its type is the message's number above QEvent::User.
class WindowMessageEvent : public QEvent {
public:
    WindowMessageEvent(unsigned message, int wparam)
        : QEvent(static_cast<QEvent::Type>(QEvent::User + static_cast<int>(message))),
          m_wparam(wparam) {}
    int WParam() const { return m_wparam; }

private:
    int m_wparam;
};

unsigned MessageOf(const QEvent* event) {
    const int type = static_cast<int>(event->type()) - QEvent::User;
    return type > 0 ? static_cast<unsigned>(type) : 0;
}

// The controls an operation disables while it runs, in the order they are disabled.
// The Wi-Fi settings button too: the dialog would otherwise replace the settings file while a run
// writes it, and stay open when a batch run closes the window.
constexpr int kOperationControls[] = {IDC_START_UPDATE,    IDC_SERIAL,           IDC_PASSWORD,
                                      IDC_NOTIFY,          IDC_CHANGE_USER_INFO, IDC_EXIT,
                                      IDC_DOWNLOAD_MANUAL, IDC_WIFI_SETTINGS};

// Runs `f` on the thread of `window`, the window's own: at once there, else waiting for it
// from a worker. The second form returns what `f` returns, `fallback` when it could not run.
template <typename F>
void OnWindowThread(QObject* window, F f) {
    if (QThread::currentThread() == window->thread()) {
        f();
    } else {
        QMetaObject::invokeMethod(window, std::move(f), Qt::BlockingQueuedConnection);
    }
}

template <typename F, typename R>
R OnWindowThread(QObject* window, F f, R fallback) {
    if (QThread::currentThread() == window->thread()) {
        return f();
    }
    QMetaObject::invokeMethod(window, std::move(f), Qt::BlockingQueuedConnection, &fallback);
    return fallback;
}

QString FromDisplay(QString text) {
    text.replace(QChar(u'\n'), QStringLiteral("\r\n"));
    return text;
}

template <class Control>
void SetTextIfChanged(Control* control, const QString& text) {
    if (control->text() != text) {
        control->setText(text);
    }
}

// Sets a bar's position the way the platform's bars take it: clamped to the range.
void SetBarPosition(QProgressBar* bar, long long position) {
    bar->setValue(
        static_cast<int>(std::clamp<long long>(position, bar->minimum(), bar->maximum())));
}

} // namespace

CTavrelDlg::CTavrelDlg(QWidget* parent)
    : TemplateDialog(*FindDialogTemplate(kMainDialogId), parent), m_hIcon(ProgramIcon()),
      m_workerEntry([](UpdateJob& job) { return RunUpdate(job); }) {
    m_progressOverall = ControlAs<QProgressBar>(IDC_OVERALL_BAR);
    m_progressFile = ControlAs<QProgressBar>(IDC_FILE_BAR);
    m_editStatus = ControlAs<QPlainTextEdit>(IDC_STATUS);
    // The progress labels change text for every file of a run. A label whose size may follow its
    // text asks the window for a new layout at each change (a posted event, which wakes the
    // window's event loop once more); these keep the size the template gave them anyway.
    for (int id : {IDC_OVERALL_TEXT, IDC_FILE_TEXT}) {
        QWidget* label = Control(id);
        label->setFixedSize(label->size());
    }
    // Buttons act through the window's handlers, as their ids say.
    connect(ControlAs<QPushButton>(IDC_START_UPDATE), &QPushButton::clicked, this,
            [this] { OnStartUpdate(); });
    connect(ControlAs<QPushButton>(IDC_EXIT), &QPushButton::clicked, this, [this] {
        UpdateData(true);
        done(QDialog::Accepted);
    });
    connect(ControlAs<QPushButton>(IDC_DOWNLOAD_MANUAL), &QPushButton::clicked, this,
            [this] { OnDownloadManual(); });
    connect(ControlAs<QPushButton>(IDC_WIFI_SETTINGS), &QPushButton::clicked, this,
            [this] { OnWiFiSettings(); });
    connect(ControlAs<QPushButton>(IDC_CHANGE_USER_INFO), &QPushButton::clicked, this,
            [this] { ChangeUserInfo(); });
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread())) {
        connect(
            dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
            [this] { WaitBrieflyForMessages(); }, Qt::DirectConnection);
    }
    m_repaintLater = new QTimer(this);
    m_repaintLater->setSingleShot(true);
    connect(m_repaintLater, &QTimer::timeout, this, [this] {
        m_lastRepaint.start();
        QEvent request(QEvent::UpdateRequest);
        TemplateDialog::event(&request);
    });
}

CTavrelDlg::~CTavrelDlg() {
    // The program ends through CTavrelApp, which never destroys the window under a running
    // worker (the process ends with it instead); a finished worker's thread is joined here.
    JoinFinishedWorker();
}

void CTavrelDlg::JoinFinishedWorker() {
    if (m_worker.joinable() && !m_workerRunning.load()) {
        m_worker.join();
    }
}

int CTavrelDlg::DoModal() {
    OnInitDialog();
    return exec();
}

void CTavrelDlg::OnInitDialog() {
    UpdateData(false);
    setWindowIcon(m_hIcon);
    LoadPassIni();

    const std::u16string path = QCoreApplication::applicationFilePath().toStdU16String();
    m_szModulePath.fill(0);
    std::copy_n(path.begin(), std::min(path.size(), m_szModulePath.size() - 1),
                m_szModulePath.begin());

    Control(IDC_START_UPDATE)->setFocus(Qt::OtherFocusReason);
    SetMainWindowTexts();
    m_bNotify = 1;
    UpdateData(false);
    for (int id :
         {IDC_WIFI_SETTINGS, IDC_OVERALL_BAR, IDC_OVERALL_TEXT, IDC_FILE_BAR, IDC_FILE_TEXT}) {
        Control(id)->hide();
    }
    // Only for the people who configure devices.
    if (ActiveSettings().showWiFiSettings) {
        Control(IDC_WIFI_SETTINGS)->show();
    }
    if (m_bFinishSwapOnStart) {
        FinishUpdaterSwap(std::u16string_view(m_szModulePath.data()), {});
    }
    if (m_bAutoStart) {
        OnStartUpdate();
    }
}

void CTavrelDlg::UpdateData(bool save) {
    auto* status = ControlAs<QPlainTextEdit>(IDC_STATUS);
    auto* serial = ControlAs<QLineEdit>(IDC_SERIAL);
    auto* password = ControlAs<QLineEdit>(IDC_PASSWORD);
    auto* notify = ControlAs<QCheckBox>(IDC_NOTIFY);
    auto* overall = ControlAs<QLabel>(IDC_OVERALL_TEXT);
    auto* file = ControlAs<QLabel>(IDC_FILE_TEXT);
    if (save) {
        m_strStatus = FromDisplay(status->toPlainText());
        m_strSerial = serial->text();
        m_strPassword = password->text();
        m_bNotify = notify->isChecked() ? 1 : 0;
        m_strOverall = overall->text();
        m_strFile = file->text();
    } else {
        // Controls whose content would not change are left alone: a run loads them once per
        // file, and each needless change costs a layout and a repaint.
        LoadStatusText(status);
        SetTextIfChanged(serial, m_strSerial);
        SetTextIfChanged(password, m_strPassword);
        notify->setChecked(m_bNotify != 0);
        SetTextIfChanged(overall, m_strOverall);
        SetTextIfChanged(file, m_strFile);
    }
}

void CTavrelDlg::LoadStatusText(QPlainTextEdit* status) {
    // The log only grows during a run: the new end is added instead of laying the whole text out
    // again, unless the user has edited the control since it was last loaded.
    const QString shown = ForDisplay(m_strStatus);
    QTextDocument* document = status->document();
    const bool untouched = document->revision() == m_statusRevision;
    if (untouched && shown == m_shownStatus) {
        return;
    }
    if (untouched && !m_shownStatus.isEmpty() && shown.startsWith(m_shownStatus)) {
        QTextCursor end(document);
        end.movePosition(QTextCursor::End);
        end.insertText(shown.mid(m_shownStatus.size()));
    } else {
        status->setPlainText(shown);
    }
    m_shownStatus = shown;
    m_statusRevision = document->revision();
}

void CTavrelDlg::LoadPassIni() {
    const PassIniValues values = ReadPassIni("pass.ini");
    if (values.serial) {
        m_strSerial = FromText(*values.serial);
    }
    if (values.password) {
        m_strPassword = FromText(*values.password);
    }
    UpdateData(false);
}

void CTavrelDlg::SetMainWindowTexts() {
    setWindowTitle(
        FromText(FormatText(UiText(kMainWindowCaption), {kProductName, kProductVersion})));
    ApplyControlTexts(kMainWindowTexts, *this);
}

void CTavrelDlg::SetControlsEnabled(bool enabled) {
    for (int id : kOperationControls) {
        Control(id)->setEnabled(enabled);
    }
}

void CTavrelDlg::OnStartUpdate() {
    std::unique_ptr<UpdateJob> job = NewJob();
    job->batch = m_bBatch ? 1 : 0;
    job->afterSwap = m_bFinishSwapOnStart ? 1 : 0;

    m_strFile.clear();
    m_progressFile->setValue(0);
    m_progressFile->setRange(0, 100);
    SetControlsEnabled(false);
    StartWorker([window = this, job = job.release(), entry = m_workerEntry] {
        UpdateWorker(window, job, entry);
    });
}

std::unique_ptr<UpdateJob> CTavrelDlg::NewJob() {
    auto job = std::make_unique<UpdateJob>();
    UpdateData(true);
    job->window = this;
    job->serial = m_strSerial.toStdU16String();
    job->password = m_strPassword.toStdU16String();
    job->notify = m_bNotify;
    job->modulePath = m_szModulePath;
    return job;
}

void CTavrelDlg::StartWorker(std::function<void()> body) {
    // Only one worker exists at a time: the buttons that start one stay disabled until the
    // previous one has posted its end, after which its thread is about to return.
    if (m_worker.joinable()) {
        m_worker.join();
    }
    m_workerRunning.store(true);
    m_worker = std::thread([this, body = std::move(body)] {
        body();
        m_workerRunning.store(false);
    });
}

void CTavrelDlg::UpdateWorker(CTavrelDlg* window, UpdateJob* job, WorkerEntry entry) {
    std::unique_ptr<UpdateJob> owned(job);
    const bool batch = job->batch != 0;
    try {
        (void)entry(*job);
    } catch (...) {
        // Nothing crosses the thread's edge: a run that could not go on is reported as failed.
        window->Tell(UiText(62), MessageIcon::Warning);
    }
    window->PostMessage(WM_UPDATE_FINISHED, 0);
    if (batch) {
        window->PostMessage(WM_UPDATER_RELAUNCH, 0);
    }
    owned.reset();
}

void CTavrelDlg::OnDownloadManual() {
    std::unique_ptr<UpdateJob> job = NewJob();

    m_strOverall.clear();
    m_progressOverall->setValue(0);
    m_progressOverall->setRange(0, 100);
    SetControlsEnabled(false);
    StartWorker([job = job.release()] { ManualWorker(job); });
}

void CTavrelDlg::OnUpdateFinished() {
    SetControlsEnabled(true);
}

void CTavrelDlg::OnUpdateProgress() {
    OverallSnapshot snapshot = CopyOverallProgress();
    Acknowledge(OverallProgress.ack);
    m_strOverall = FromText(FormatText(u"%d/%d %s", {static_cast<long long>(snapshot.done),
                                                     static_cast<long long>(snapshot.total),
                                                     std::u16string_view(snapshot.unit)}));
    m_strStatus = FromText(snapshot.status);
    m_progressOverall->setRange(1, std::max(1, snapshot.total));
    SetBarPosition(m_progressOverall, snapshot.done);
    UpdateData(false);
    ScrollStatusToEnd();
}

void CTavrelDlg::OnFileProgress() {
    const FileSnapshot snapshot = CopyFileProgress();
    if (snapshot.totalBytes != 0) {
        m_strFile = FromText(
            FormatText(u"%s - %lu%% (%lu B)", {std::u16string_view(snapshot.label),
                                               static_cast<long long>(snapshot.percent),
                                               static_cast<long long>(snapshot.totalBytes)}));
        ControlAs<QLabel>(IDC_FILE_TEXT)->setText(m_strFile);
        SetBarPosition(m_progressFile, snapshot.percent);
        Acknowledge(FileProgress.ack);
    } else {
        m_strFile = FromText(snapshot.label);
        Acknowledge(FileProgress.ack);
        m_progressFile->setValue(m_progressFile->minimum());
        UpdateData(false);
        ScrollStatusToEnd();
    }
}

void CTavrelDlg::OnUpdaterRelaunch(int wparam) {
    // The handler's message boxes run an event loop of their own, which would take the next
    // relaunch message (in batch mode the one that closes the window) while the box is open:
    // such a message waits until this handler is done.
    if (m_inRelaunch) {
        m_deferredRelaunches.push_back(wparam);
        return;
    }
    m_inRelaunch = true;
    RelaunchUpdater(wparam);
    m_inRelaunch = false;
    for (int deferred : std::exchange(m_deferredRelaunches, {})) {
        PostMessage(WM_UPDATER_RELAUNCH, deferred);
    }
}

void CTavrelDlg::RelaunchUpdater(int wparam) {
    const std::filesystem::path cardRoot; // the current directory is the card's root
    if (wparam == 2 && StageNewUpdater(*this, cardRoot) != 0) {
        return;
    }
    QThread::msleep(200);
    if (wparam != 0) {
        // Downloaded code runs only when the publisher signed it.
        const std::filesystem::path program = cardRoot / kNewUpdaterProgram;
        if (VerifyProgramSignature(program,
                                   TrustedPublisherCertificates(ActiveSettings().publisherCert)) !=
            SignatureCheck::Good) {
            Tell(UiText(62), MessageIcon::Warning);
            return;
        }
        (void)MakeExecutable(program);
        (void)QProcess::startDetached(QDir::current().absoluteFilePath(
                                          FromText(Utf8ToUtf16(std::string(kNewUpdaterProgram)))),
                                      {QStringLiteral("/e")}, QDir::currentPath());
    }
    done(0);
}

void CTavrelDlg::OnWiFiSettings() {
    // The dialog receives the serial number as single-byte text of at most 20 bytes, converted
    // by the C library from the member (not re-read from the field).
    const std::wstring wide = m_strSerial.toStdWString();
    std::string serial(20 + MB_LEN_MAX, '\0');
    const std::size_t length = std::wcstombs(serial.data(), wide.c_str(), 20);
    serial.resize(length == static_cast<std::size_t>(-1) ? 0 : length);
    CWiFiSettingsDlg dialog(serial, this);
    (void)dialog.DoModal();
}

void CTavrelDlg::ScrollStatusToEnd() {
    // Nothing to do when the log has not changed and nobody has moved its caret or scroll bar
    // since it was last scrolled: a run asks for this twice for every file it checks.
    QScrollBar* bar = m_editStatus->verticalScrollBar();
    if (m_editStatus->document()->revision() == m_scrolledRevision &&
        bar->value() == m_scrolledTo && m_editStatus->textCursor().atEnd() &&
        !m_editStatus->textCursor().hasSelection()) {
        return;
    }
    m_editStatus->moveCursor(QTextCursor::End);
    m_editStatus->ensureCursorVisible();
    m_scrolledRevision = m_editStatus->document()->revision();
    m_scrolledTo = bar->value();
}

bool CTavrelDlg::ThrottleRepaint(QEvent* event) {
    // A run can change the progress displays tens of thousands of times a second, and painting
    // every change would make the window set the run's pace. While a worker runs, the window is
    // painted at most once a frame: a request that comes sooner is answered at the frame's end
    // by one repaint that shows everything changed meanwhile.
    constexpr qint64 kFrameMs = 16;
    if (event->type() != QEvent::UpdateRequest || !m_workerRunning.load()) {
        return false;
    }
    if (!m_lastRepaint.isValid() || m_lastRepaint.elapsed() >= kFrameMs) {
        m_lastRepaint.start();
        return false;
    }
    if (!m_repaintLater->isActive()) {
        m_repaintLater->start(static_cast<int>(kFrameMs - m_lastRepaint.elapsed()));
    }
    return true;
}

void CTavrelDlg::WaitBrieflyForMessages() {
    // A run through many small files posts its next message a few microseconds after the window
    // answered the last one. Sleeping in the event loop meanwhile costs a wake-up per file, more
    // than the file itself: while messages come that close together, the window looks for the
    // next one a little longer before it sleeps, and takes the progress messages as they come.
    constexpr auto kBurstGap = std::chrono::microseconds(200);
    constexpr auto kLongestWait = std::chrono::microseconds(50);
    // The event loop gets its turn at least this often (painting, timers, other events).
    constexpr auto kLongestStay = std::chrono::milliseconds(8);
    const auto start = std::chrono::steady_clock::now();
    // (A worker wants quick answers only where there is a second processor to give them.)
    if (!m_workerRunning.load(std::memory_order_relaxed) || !WorkerWantsQuickAnswers() ||
        start - m_lastHandled > kBurstGap) {
        return;
    }
    {
        std::lock_guard lock(m_handOverLock);
        // A message in the event queue comes first: messages stay in the order they were posted.
        if (m_posted.load(std::memory_order_relaxed) != m_handled) {
            return;
        }
        m_listening = true;
    }
    std::vector<HandedMessage> taken;
    const auto handleTaken = [&] {
        for (const HandedMessage& handed : taken) {
            HandleWindowMessage(handed.message, handed.wparam);
        }
        taken.clear();
    };
    auto lastMessage = start;
    for (;;) {
        if (m_handedCount.load(std::memory_order_acquire) != 0) {
            {
                std::lock_guard lock(m_handOverLock);
                taken.swap(m_handedOver);
                m_handedCount.store(0, std::memory_order_relaxed);
            }
            handleTaken();
            lastMessage = std::chrono::steady_clock::now();
            if (lastMessage - start >= kLongestStay) {
                break;
            }
            continue;
        }
        for (int i = 0; i < 64; ++i) {
            CpuRelax();
        }
        if (std::chrono::steady_clock::now() - lastMessage >= kLongestWait) {
            break;
        }
    }
    {
        std::lock_guard lock(m_handOverLock);
        m_listening = false;
        taken.swap(m_handedOver);
        m_handedCount.store(0, std::memory_order_relaxed);
    }
    handleTaken();
}

bool CTavrelDlg::HandleWindowMessage(unsigned message, int wparam) {
    m_lastHandled = std::chrono::steady_clock::now();
    switch (message) {
    case WM_UPDATE_FINISHED:
        OnUpdateFinished();
        return true;
    case WM_UPDATE_PROGRESS:
        OnUpdateProgress();
        return true;
    case WM_UPDATER_RELAUNCH:
        OnUpdaterRelaunch(wparam);
        return true;
    case WM_FILE_PROGRESS:
        OnFileProgress();
        return true;
    default:
        return false;
    }
}

bool CTavrelDlg::event(QEvent* event) {
    if (ThrottleRepaint(event)) {
        return true;
    }
    if (const auto* message = dynamic_cast<const WindowMessageEvent*>(event)) {
        ++m_handled;
        if (HandleWindowMessage(MessageOf(event), message->WParam())) {
            return true;
        }
    }
    return TemplateDialog::event(event);
}

void CTavrelDlg::paintEvent(QPaintEvent* event) {
    if (!isMinimized()) {
        TemplateDialog::paintEvent(event);
        return;
    }
    // A minimised window shows the program icon centred on its erased background.
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const int size = style()->pixelMetric(QStyle::PM_LargeIconSize);
    painter.drawPixmap((width() - size + 1) / 2, (height() - size + 1) / 2,
                       m_hIcon.pixmap(size, size));
}

void CTavrelDlg::PostMessage(unsigned message, int wparam) {
    {
        std::lock_guard lock(m_handOverLock);
        // Only the progress messages, whose handlers show and acknowledge and never open a box.
        if (m_listening && (message == WM_UPDATE_PROGRESS || message == WM_FILE_PROGRESS)) {
            m_handedOver.push_back({message, wparam});
            m_handedCount.fetch_add(1, std::memory_order_release);
            return;
        }
        // Any other message goes to the event queue, and every message after it too, so that the
        // window handles them in the order they were posted; it takes no message by hand while
        // one waits there (counted before it is queued).
        m_listening = false;
        m_posted.fetch_add(1, std::memory_order_relaxed);
    }
    QCoreApplication::postEvent(this, new WindowMessageEvent(message, wparam));
}

MessageResult CTavrelDlg::ShowMessage(std::u16string_view text, MessageIcon icon,
                                      MessageButtons buttons) {
    return OnWindowThread(
        this,
        [this, message = std::u16string(text), icon, buttons] {
            return ShowMessageBox(this, message, icon, buttons);
        },
        MessageResult::Cancel);
}

void CTavrelDlg::ShowControl(int controlId, bool show) {
    OnWindowThread(this, [this, controlId, show] {
        if (QWidget* control = Control(controlId)) {
            control->setVisible(show);
        }
    });
}

} // namespace korvane

namespace korvane {

bool CTavrelDlg::AskPolicyAgreement() {
    // The dialogs live on the UI thread; a worker (the update run) waits there for the answer.
    return OnWindowThread(
        this, [this] { return korvane::AskPolicyAgreement(this); }, false);
}

void CTavrelDlg::RunRegistrationDialog(HttpTransfer& transfer) {
    OnWindowThread(this, [this, &transfer] { korvane::RunRegistrationDialog(this, transfer); });
}

void CTavrelDlg::ChangeUserInfo() {
    UserInfoWindow window;
    window.saveFields = [this] {
        UpdateData(true);
        return LoginFields{m_strSerial.toStdU16String(), m_strPassword.toStdU16String(),
                           m_bNotify != 0};
    };
    window.showStatus = [this](std::u16string_view text) {
        m_strStatus = FromText(text);
        UpdateData(false);
    };
    korvane::ChangeUserInfo(*this, window);
}

} // namespace korvane

namespace korvane {

std::optional<std::filesystem::path> CTavrelDlg::AskSavePdfPath(std::u16string_view suggestedName) {
    auto ask = [name = FromText(suggestedName)]() -> std::optional<std::filesystem::path> {
        // Modal and without a parent, as the save dialog has always been; the dialog asks
        // before an existing file is replaced.
        QFileDialog dialog(nullptr, QString(), name, QStringLiteral("PDF Document (*.pdf)"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        return std::filesystem::path(
            QFile::encodeName(dialog.selectedFiles().front()).toStdString());
    };
    return OnWindowThread(this, ask, std::optional<std::filesystem::path>());
}

} // namespace korvane
