#pragma once

// The main window (dialog 102): the device's login, the status log, two progress displays and
// the buttons that start the program's operations.

#include "app/channel/FrontEnd.h"
#include "app/channel/ProgressChannel.h"
#include "app/channel/WindowMessages.h"
#include "resources/TemplateDialog.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QPlainTextEdit;
class QProgressBar;
class QTimer;

namespace korvane {

// What a worker thread runs with its job; the update run unless a caller chooses otherwise.
using WorkerEntry = std::function<int(UpdateJob&)>;

class CTavrelDlg : public TemplateDialog, public FrontEnd {
public:
    explicit CTavrelDlg(QWidget* parent = nullptr);
    ~CTavrelDlg() override;

    // Initialises the window, then runs it until it ends; returns the dialog's result.
    int DoModal();
    // Everything the window does while it opens, in its order.
    void OnInitDialog();

    // Moves the members into the controls (false) or the controls into the members (true).
    void UpdateData(bool saveAndValidate);
    void LoadPassIni();
    void SetMainWindowTexts();

    // Button and message handlers.
    void OnStartUpdate();
    void OnDownloadManual();
    void OnUpdateFinished();
    void OnUpdateProgress();
    void OnFileProgress();
    virtual void OnUpdaterRelaunch(int wparam);
    void OnWiFiSettings();
    void ChangeUserInfo();
    QIcon OnQueryDragIcon() const { return m_hIcon; }

    // FrontEnd: what the core asks of the window, from any thread.
    void PostMessage(unsigned message, int wparam) override;
    MessageResult ShowMessage(std::u16string_view text, MessageIcon icon,
                              MessageButtons buttons) override;
    void ShowControl(int controlId, bool show) override;
    bool AskPolicyAgreement() override;
    void RunRegistrationDialog(HttpTransfer& transfer) override;
    std::optional<std::filesystem::path> AskSavePdfPath(std::u16string_view suggestedName) override;

    // Replaces what workers run (tests drive the channel with workers of their own).
    void SetWorkerEntry(WorkerEntry entry) { m_workerEntry = std::move(entry); }
    // True from the start of a worker until its last message has been posted.
    bool IsWorkerRunning() const { return m_workerRunning.load(); }
    // Waits for a finished worker's thread; the program must not end while one still runs.
    void JoinFinishedWorker();

    // Members exchanged with the controls.
    QIcon m_hIcon;
    QString m_strStatus;
    QString m_strSerial;
    QString m_strPassword;
    int m_bNotify = 0;
    QProgressBar* m_progressOverall = nullptr;
    QProgressBar* m_progressFile = nullptr;
    QString m_strOverall;
    QString m_strFile;
    QPlainTextEdit* m_editStatus = nullptr;
    bool m_bFinishSwapOnStart = false;
    bool m_bAutoStart = false;
    bool m_bBatch = false;
    std::array<char16_t, 255> m_szModulePath{};

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void SetControlsEnabled(bool enabled);
    void RelaunchUpdater(int wparam);
    void LoadStatusText(QPlainTextEdit* status);
    void ScrollStatusToEnd();
    // A job with the window's login, read from the controls.
    std::unique_ptr<UpdateJob> NewJob();
    // Runs `body` on the one worker thread, after the previous worker has ended.
    void StartWorker(std::function<void()> body);
    static void UpdateWorker(CTavrelDlg* window, UpdateJob* job, WorkerEntry entry);

    bool ThrottleRepaint(QEvent* event);
    // Called before the window's event loop sleeps: in a burst of messages from a worker, waits a
    // moment for the next one instead, and takes the progress messages straight from the
    // worker while it waits.
    void WaitBrieflyForMessages();
    // Runs the handler of a window message.
    bool HandleWindowMessage(unsigned message, int wparam);

    QString m_shownStatus;       // the status text as last loaded into the control
    int m_statusRevision = -1;   // the control's document revision right after that load
    int m_scrolledRevision = -1; // the document revision when the log was last scrolled to its end
    int m_scrolledTo = -1;       // the scroll bar's position then
    QElapsedTimer m_lastRepaint; // when the window was last painted
    QTimer* m_repaintLater = nullptr;
    WorkerEntry m_workerEntry;
    std::thread m_worker;
    std::atomic<bool> m_workerRunning{false};
    // Window messages go through Qt's event queue, except the two progress messages while the
    // window waits for them in WaitBrieflyForMessages: those are handed over here, which spares
    // the worker the event loop's wake-up call and the window its poll.
    struct HandedMessage {
        unsigned message;
        int wparam;
    };
    std::mutex m_handOverLock;
    bool m_listening = false;                // the window takes messages here (the lock's)
    std::vector<HandedMessage> m_handedOver; // waiting to be handled (the lock's)
    std::atomic<unsigned> m_handedCount{0};  // their number, read without the lock
    std::atomic<unsigned> m_posted{0};       // window messages put in the event queue
    unsigned m_handled = 0;                  // of those, handled
    std::chrono::steady_clock::time_point m_lastHandled; // when the last message was handled
    bool m_inRelaunch = false;             // a relaunch handler runs (and may show a box)
    std::vector<int> m_deferredRelaunches; // relaunch messages that arrived meanwhile
};

} // namespace korvane
