// The updater's entry point.

#include "app/TavrelApp.h"
#include "net/HttpTransfer.h"
#include "net/Settings.h"
#include "text/UiText.h"

#include <QApplication>

int main(int argc, char** argv) {
    using namespace korvane;
    // The language is fixed before anything else exists and never changes afterwards.
    ChooseUiLanguageFromSystem();
    SetActiveSettings(LoadSettings());
    SetDefaultTransferOptions(TransferOptionsFrom(ActiveSettings()));
    QApplication application(argc, argv);
    CTavrelApp app;
    (void)app.InitInstance(QCoreApplication::arguments());
    return 0;
}
