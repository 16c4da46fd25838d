// The korvane program's own start-up and main window, with a user who clicks "Change user info",
// views and accepts the policy, fills in the form and sends it. Prints each message box it
// answered ("box: TEXT") and each file handed to the desktop ("opened: PATH"), then presses
// Exit. The desktop opener records instead of starting a browser.

#include "app/TavrelApp.h"
#include "app/TavrelDlg.h"
#include "net/HttpTransfer.h"
#include "net/Settings.h"
#include "platform/DesktopOpen.h"
#include "text/UiText.h"

#include "tests/registration/ModalDriver.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <cstdio>

namespace {

using namespace korvane;

void Drive(CTavrelDlg& window) {
    QTimer::singleShot(100, &window, [&window] {
        test::ModalDriver driver;
        driver.ViewAndAccept().Registration([](CRegDialog& dialog) {
            const std::pair<int, QString> fields[] = {
                {1004, "Alice Example"},    {1005, "Example Works"},
                {1013, "Tool Shop"},        {1011, ""},
                {1006, "1 Main Street"},    {1007, "Springfield"},
                {1008, "555-0100"},         {1009, "555-0101"},
                {1010, "alice@example.com"}};
            for (const auto& [id, value] : fields) {
                QTest::keyClicks(dialog.ControlAs<QLineEdit>(id), value);
            }
            test::ClickLater(dialog.ControlAs<QPushButton>(1));
            return true;
        });
        QTest::mouseClick(window.ControlAs<QPushButton>(IDC_CHANGE_USER_INFO), Qt::LeftButton);
        for (const test::SeenBox& box : driver.Boxes()) {
            std::printf("box: %s\n", box.text.toUtf8().constData());
        }
        std::printf("steps left: %d\n", driver.Done() ? 0 : 1);
        std::fflush(stdout);
        window.ControlAs<QPushButton>(IDC_EXIT)->click();
    });
}

} // namespace

int main(int argc, char** argv) {
    ChooseUiLanguageFromSystem();
    SetActiveSettings(LoadSettings());
    SetDefaultTransferOptions(TransferOptionsFrom(ActiveSettings()));
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    SetDesktopOpener([](const std::filesystem::path& file) {
        std::printf("opened: %s\n", file.c_str());
        return true;
    });
    CTavrelApp app;
    app.m_onWindowReady = &Drive;
    (void)app.InitInstance(QCoreApplication::arguments());
    (void)argc;
    return 0;
}
