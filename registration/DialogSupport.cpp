#include "registration/DialogSupport.h"

#include "text/ControlText.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMessageBox>
#include <QThread>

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
            return true;
        case QEvent::Close:
            if (!event->spontaneous()) {
                return QObject::eventFilter(watched, event);
            }
            if (m_cancel != nullptr) {
                m_cancel->store(true);
            }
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

void RunWhileBusy(const std::function<void()>& work, std::atomic<bool>* cancel) {
    if (QCoreApplication::instance() == nullptr ||
        QThread::currentThread() != QCoreApplication::instance()->thread()) {
        work();
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    BusyInputFilter filter(cancel);
    QCoreApplication::instance()->installEventFilter(&filter);
    QEventLoop loop;
    std::thread worker([&work, &loop] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Painting goes on; the filter holds back every other input.
    (void)loop.exec();
    worker.join();
    QCoreApplication::instance()->removeEventFilter(&filter);
    QApplication::restoreOverrideCursor();
}

QString ForDisplay(std::u16string_view text) {
    QString shown = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QStringLiteral("\n\r"), QStringLiteral("\n"));
    shown.remove(QChar(u'\r'));
    return shown;
}

MessageResult ShowMessageBox(QWidget* parent, std::u16string_view text, MessageIcon icon,
                             MessageButtons buttons) {
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    switch (icon) {
    case MessageIcon::None:
        break;
    case MessageIcon::Warning:
        boxIcon = QMessageBox::Warning;
        break;
    case MessageIcon::Error:
        boxIcon = QMessageBox::Critical;
        break;
    case MessageIcon::Information:
        boxIcon = QMessageBox::Information;
        break;
    case MessageIcon::Question:
        boxIcon = QMessageBox::Question;
        break;
    }
    QMessageBox::StandardButtons standard = QMessageBox::Ok;
    if (buttons == MessageButtons::OkCancel) {
        standard = QMessageBox::Ok | QMessageBox::Cancel;
    } else if (buttons == MessageButtons::YesNo) {
        standard = QMessageBox::Yes | QMessageBox::No;
    }
    QMessageBox box(boxIcon, QString::fromUtf16(kProductName), ForDisplay(text), standard, parent);
    switch (box.exec()) {
    case QMessageBox::Cancel:
        return MessageResult::Cancel;
    case QMessageBox::Yes:
        return MessageResult::Yes;
    case QMessageBox::No:
        return MessageResult::No;
    default:
        return MessageResult::Ok;
    }
}

} // namespace korvane
