/*
 * Turns the command line into start-up flags on the main window, sets Qt's own texts to the active
 * language, runs the window modally, and ends the process at once if a worker is still running
 * when the window closes.
 */
#include "app/TavrelApp.h"

#include "app/TavrelDlg.h"
#include "text/UiText.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace korvane {

// isFlag and isLast are unused, so a bare "b" counts the same as "/b" or "-b".
void CCustomCommandLineInfo::ParseParam(std::u16string_view param, bool, bool) {
    if (param == u"b") {
        m_bBatch = 1;
    } else if (param == u"e") {
        m_bAfterSwap = 1;
    }
}

void CCustomCommandLineInfo::ParseCommandLine(const QStringList& arguments) {
    // Starts at 1 to skip the program's name. Only one leading "/" or "-" is removed, so "--b"
    // becomes "-b" and is ignored.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        std::u16string argument = arguments[i].toStdU16String();
        const bool isFlag = !argument.empty() && (argument[0] == u'/' || argument[0] == u'-');
        if (isFlag) {
            argument.erase(0, 1);
        }
        ParseParam(argument, isFlag, i + 1 == arguments.size());
    }
}

// "e" turns auto-start on as well, so a finished self-update carries straight on into a run. Both
// flags may be set together.
void ApplyStartupFlags(const CCustomCommandLineInfo& info, CTavrelDlg& window) {
    if (info.m_bAfterSwap != 0) {
        window.m_bFinishSwapOnStart = true;
        window.m_bAutoStart = true;
    }
    if (info.m_bBatch != 0) {
        window.m_bAutoStart = true;
        window.m_bBatch = true;
    }
}

bool InstallQtTranslations() {
    // Kept across calls so that a second call removes the earlier translator instead of stacking
    // another one. For any non-Japanese table the function returns true with no translator
    // installed.
    static std::unique_ptr<QTranslator> installed;
    if (installed) {
        QCoreApplication::removeTranslator(installed.get());
        installed.reset();
    }
    if (UiLanguageId() != kJapaneseLanguageId) {
        return true;
    }
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral("qtbase_ja"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return false;
    }
    QCoreApplication::installTranslator(translator.get());
    installed = std::move(translator);
    return true;
}

bool CTavrelApp::InitInstance(const QStringList& arguments) {
    (void)InstallQtTranslations();
    auto window = std::make_unique<CTavrelDlg>();
    CCustomCommandLineInfo info;
    info.ParseCommandLine(arguments);
    ApplyStartupFlags(info, *window);
    if (m_onWindowReady != nullptr) {
        m_onWindowReady(*window);
    }
    (void)window->DoModal();
    if (window->IsWorkerRunning()) {
        // The window ended (Esc) while a worker still works: the worker ends with the process,
        // at once, wherever it is. Files on the card are only ever replaced whole, so nothing
        // is left half-written; no destructor runs against the worker.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // Destroying the window here joins the worker thread, which has already finished.
    window.reset();
    return false;
}

} // namespace korvane
