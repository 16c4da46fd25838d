#pragma once

// Answers the modal windows a flow opens, one scripted step after another, from a repeating
// timer: each step waits for the modal window it is meant for and acts on it. Message boxes that
// no step is waiting for are recorded and answered with their first button (No for Yes/No).
// Clicks are queued rather than made inside the timer, so a click that opens another modal
// window does not block the timer that must answer it.

#include "registration/DialogSupport.h"
#include "registration/PolicyAgreement.h"
#include "registration/RegistrationDialog.h"
#include "text/UiText.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <deque>
#include <functional>
#include <vector>

namespace korvane::test {

struct SeenBox {
    QString text;
    QMessageBox::Icon icon;
    bool operator==(const SeenBox&) const = default;
};

inline SeenBox Box(TextId id, QMessageBox::Icon icon = QMessageBox::NoIcon) {
    return {ForDisplay(UiText(id)), icon};
}

inline void ClickLater(QAbstractButton* button) {
    QTimer::singleShot(0, button, [button] { button->click(); });
}

class ModalDriver {
public:
    // Acts on `modal` and returns true when it is the window the step waits for.
    using Step = std::function<bool(QWidget* modal)>;

    ModalDriver() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
        m_timer.start(10);
    }

    ModalDriver& Then(Step step) {
        m_steps.push_back(std::move(step));
        return *this;
    }

    // Answers the next message box with `button`.
    ModalDriver& Answer(QMessageBox::StandardButton button) {
        return Then([this, button](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box == nullptr) {
                return false;
            }
            Record(box);
            ClickLater(box->button(button));
            return true;
        });
    }

    // Acts on the policy dialog once `ready` holds for it.
    ModalDriver& Policy(std::function<bool(CAgreeDialog&)> act) {
        return Then([act](QWidget* modal) {
            auto* dialog = dynamic_cast<CAgreeDialog*>(modal);
            return dialog != nullptr && act(*dialog);
        });
    }
    // "View Privacy Policy", then "Accept" as soon as it is enabled.
    ModalDriver& ViewAndAccept() {
        Policy([](CAgreeDialog& dialog) {
            ClickLater(dialog.ControlAs<QPushButton>(IDC_VIEW_POLICY));
            return true;
        });
        return Policy([](CAgreeDialog& dialog) {
            if (!dialog.Control(1)->isEnabled()) {
                return false;
            }
            ClickLater(dialog.ControlAs<QPushButton>(1));
            return true;
        });
    }

    ModalDriver& Registration(std::function<bool(CRegDialog&)> act) {
        return Then([act](QWidget* modal) {
            auto* dialog = dynamic_cast<CRegDialog*>(modal);
            if (dialog == nullptr) {
                return false;
            }
            return act(*dialog);
        });
    }

    const std::vector<SeenBox>& Boxes() const { return m_boxes; }
    // How many dialogs of each kind were seen.
    int PolicyDialogs() const { return m_policyDialogs; }
    int RegistrationDialogs() const { return m_registrationDialogs; }
    bool Done() const { return m_steps.empty(); }

private:
    void Record(QMessageBox* box) {
        if (box != m_lastBox.data()) {
            m_lastBox = box;
            m_boxes.push_back({box->text(), box->icon()});
        }
    }

    void Tick() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible()) {
            return;
        }
        if (modal != m_lastModal.data()) {
            m_lastModal = modal;
            m_policyDialogs += dynamic_cast<CAgreeDialog*>(modal) != nullptr ? 1 : 0;
            m_registrationDialogs += dynamic_cast<CRegDialog*>(modal) != nullptr ? 1 : 0;
        }
        if (!m_steps.empty() && m_steps.front()(modal)) {
            m_steps.pop_front();
            return;
        }
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box != nullptr && box != m_lastBox.data()) {
            Record(box);
            QAbstractButton* no = box->button(QMessageBox::No);
            ClickLater(no != nullptr ? no : box->buttons().front());
        }
    }

    QTimer m_timer;
    std::deque<Step> m_steps;
    std::vector<SeenBox> m_boxes;
    // Guarded: a new window may be made where a destroyed one was.
    QPointer<QWidget> m_lastModal;
    QPointer<QMessageBox> m_lastBox;
    int m_policyDialogs = 0;
    int m_registrationDialogs = 0;
};

} // namespace korvane::test
