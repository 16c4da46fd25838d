/*
 * Runs a request on a worker thread while the UI thread spins a local Qt event loop, so windows
 * keep repainting. An application-wide event filter swallows user input during the wait and turns
 * Esc or a user's close into a shared cancel flag, which is lent to each given transfer. The
 * worker is joined before the filter, the cursor and the flags are taken down.
 */
#include "registration/DialogSupport.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QThread>

#include <atomic>
#include <thread>

namespace korvane {

namespace {

// Holds back the user's input while a request runs, but for Esc and a window's close box, which
// ask for the request to be given up.
class BusyInputFilter : public QObject {
public:
    explicit BusyInputFilter(std::atomic<bool>* cancel) : m_cancel(cancel) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && m_cancel != nullptr) {
                m_cancel->store(true);
            }
            // Every key press is swallowed; Esc also raises the cancel flag.
            return true;
        case QEvent::Close:
            // A close sent by the program itself passes through; only a close from the user
            // cancels.
            if (!event->spontaneous()) {
                return QObject::eventFilter(watched, event);
            }
            if (m_cancel != nullptr) {
                m_cancel->store(true);
            }
            // Ignoring the event keeps the window open while the request winds down.
            event->ignore();
            return true;
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::ContextMenu:
            return true;
        default:
            return QObject::eventFilter(watched, event);
        }
    }

private:
    std::atomic<bool>* m_cancel;
};

} // namespace

void RunWhileBusy(const std::function<void()>& work,
                  std::initializer_list<HttpTransfer*> transfers) {
    // Without an application, or off its thread, there is no loop to run, so the work runs inline
    // and no cancel flag is set.
    if (QCoreApplication::instance() == nullptr ||
        QThread::currentThread() != QCoreApplication::instance()->thread()) {
        work();
        return;
    }
    std::atomic<bool> cancel{false};
    for (HttpTransfer* transfer : transfers) {
        transfer->SetCancelFlag(&cancel);
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    BusyInputFilter filter(&cancel);
    QCoreApplication::instance()->installEventFilter(&filter);
    QEventLoop loop;
    std::thread worker([&work, &loop] {
        work();
        // The quit is queued onto the UI thread. If the work ends before exec starts, the posted
        // quit waits in the queue and still ends the loop.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Painting goes on; the filter holds back every other input.
    (void)loop.exec();
    // The join comes before the cleanup because the cancel flag is a local that the transfers
    // still point at.
    worker.join();
    QCoreApplication::instance()->removeEventFilter(&filter);
    QApplication::restoreOverrideCursor();
    for (HttpTransfer* transfer : transfers) {
        transfer->SetCancelFlag(nullptr);
    }
}

} // namespace korvane
