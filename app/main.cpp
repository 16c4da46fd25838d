// The updater's entry point.

#include "app/TavrelApp.h"
#include "net/HttpTransfer.h"
#include "net/Settings.h"
#include "platform/DesktopOpen.h"
#include "text/UiText.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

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
    // The command line is the updater's alone: Qt sees only the program's name, so that none of
    // its own options (-style, -platform, -reverse ...) changes the window.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    // Qt's own event dispatcher rather than GLib's: GLib's signals its wake-up descriptor for
    // every posted event, and an update run posts two for each file it checks, where Qt's signals
    // once until the window wakes. A user's own choice in the environment is kept.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) {
        qputenv("QT_NO_GLIB", "1");
    }
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    // Saved pages and manuals open with the desktop's default program for their type.
    SetDesktopOpener([](const std::filesystem::path& file) {
        return QDesktopServices::openUrl(
            QUrl::fromLocalFile(QString::fromStdU16String(file.u16string())));
    });
    CTavrelApp app;
    (void)app.InitInstance(arguments);
    return 0;
}
