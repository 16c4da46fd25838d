#pragma once

// The application: reads the command line, runs the main window modally and ends the program
// when it closes.

#include <QStringList>

#include <string_view>

namespace korvane {

class CTavrelDlg;

// The command line's two arguments: "e" (finish a self-update) and "b" (batch mode).
class CCustomCommandLineInfo {
public:
    // One argument, with one leading "/" or "-" already removed; anything but exactly "b" or
    // "e" is ignored without a message.
    void ParseParam(std::u16string_view param, bool isFlag, bool isLast);
    // Feeds every argument after the program's name to ParseParam.
    void ParseCommandLine(const QStringList& arguments);

    int m_bAfterSwap = 0;
    int m_bBatch = 0;
};

class CTavrelApp {
public:
    // Start-up: builds the main window, sets its start-up flags from `arguments` (the program's
    // name first), runs it modally. Returns false: no message loop runs after the window.
    bool InitInstance(const QStringList& arguments);

    // Called with the window just before it runs (tests use it to drive the real window).
    void (*m_onWindowReady)(CTavrelDlg& window) = nullptr;
};

// Makes Qt's own texts (the standard buttons of message boxes and dialogs) speak the language of
// the active text table: Qt's Japanese translations for the Japanese table, Qt's built-in English
// otherwise. Needs the application object; may be called again after the table changed. Returns
// false when the Japanese translations are not installed (Qt's texts then stay English).
bool InstallQtTranslations();

// Sets the main window's start-up flags from the parsed command line.
void ApplyStartupFlags(const CCustomCommandLineInfo& info, CTavrelDlg& window);

} // namespace korvane
