// The updater's entry point.

#include "app/TavrelApp.h"
#include "net/HttpTransfer.h"
#include "net/Settings.h"
#include "text/UiText.h"

#include <QApplication>

#include <csignal>

int main(int argc, char** argv) {
    using namespace korvane;
#ifdef SIGPIPE
    // A closed pipe on the other end of standard output (a relaunched updater outlives the
    // process that started it) must make a diagnostic write fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // The language is fixed before anything else exists and never changes afterwards.
    ChooseUiLanguageFromSystem();
    SetActiveSettings(LoadSettings());
    SetDefaultTransferOptions(TransferOptionsFrom(ActiveSettings()));
    QApplication application(argc, argv);
    CTavrelApp app;
    (void)app.InitInstance(QCoreApplication::arguments());
    return 0;
}
