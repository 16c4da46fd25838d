/*
 * Drives the main update window CTavrelDlg in-process: its texts and fields at opening, the
 * start-up flags taken from the command line, and runs of a worker set with SetWorkerEntry. The
 * worker runs off the window's thread and reports through the shared channel (OverallProgress,
 * FileProgress and StatusLog, guarded by ChannelLock) and through posted window messages. Cases
 * that start a worker wait for the Start button to come back and then for IsWorkerRunning to turn
 * false before the window goes out of scope. Modal boxes are answered by QTimers that poll the
 * active modal widget and click one of its buttons.
 */
#include "app/TavrelApp.h"
#include "app/TavrelDlg.h"
#include "app/channel/WindowMessages.h"
#include "net/Settings.h"
#include "text/UiText.h"
#include "wifi/dialog/WiFiSettingsDlg.h"

#include "tests/support/TempDir.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Each case runs in a card folder of its own, the current directory as on the device.
class MainWindowTest : public ::testing::Test {
protected:
    // Makes the case's card folder the current directory, so pass.ini and the relaunch files are
    // read and written there. ResetChannel clears shared progress state left by a previous case,
    // and 1033 gives the English texts most expectations compare against.
    void SetUp() override {
        m_previous = fs::current_path();
        fs::current_path(card.Path());
        ResetChannel();
        ChooseUiLanguage(1033);
    }
    // Puts back the previous directory and English texts, so no later case inherits this case's
    // folder or language.
    void TearDown() override {
        fs::current_path(m_previous);
        ChooseUiLanguage(1033);
    }

    // Keeps processing events while it polls, so posted window messages are handled during the
    // wait; gives false if the condition has not held after 5000 ms.
    static bool WaitFor(const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, 5000);
    }

    // Card folder of this case; SetUp makes its path the current directory.
    test::TempDir card;

private:
    // Directory in effect before SetUp, restored by TearDown.
    fs::path m_previous;
};

// Text of a button or label found by control id; any other kind of control gives an empty string.
QString TextOf(CTavrelDlg& window, int id) {
    QWidget* control = window.Control(id);
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        return button->text();
    }
    if (auto* label = qobject_cast<QLabel*>(control)) {
        return label->text();
    }
    return {};
}

// Controls expected visible and enabled while idle and disabled while a worker runs: Start (1000),
// the serial and password fields (1002, 1003), the news check box (1006), Exit (1), the manual
// button (1010) and 1007.
constexpr int kOperationControls[] = {1000, 1002, 1003, 1006, 1007, 1, 1010};

TEST_F(MainWindowTest, OpensInEnglishWithTheLoginFromPassIni) {
    // A ten-digit serial and a password holding &, which the field must show literally rather than
    // as a mnemonic.
    card.Write("pass.ini", "serial=1234567890\r\npass=s&cret\r\n");
    CTavrelDlg window;
    window.OnInitDialog();
    window.show();

    EXPECT_EQ(window.windowTitle(), "Korvane software update ( v 3.4.0 )");
    EXPECT_EQ(TextOf(window, 1), "Exit");
    EXPECT_EQ(TextOf(window, 1000), "Start update");
    EXPECT_EQ(TextOf(window, 1030), "Status");
    EXPECT_EQ(TextOf(window, 1006), "Receive update news");
    EXPECT_EQ(TextOf(window, 1010), "Download user manual");
    // Only the first nine of the ten digits in pass.ini reach the field.
    EXPECT_EQ(window.ControlAs<QLineEdit>(1002)->text(), "123456789");
    EXPECT_EQ(window.ControlAs<QLineEdit>(1003)->text(), "s&cret");
    EXPECT_EQ(window.ControlAs<QLineEdit>(1003)->echoMode(), QLineEdit::Password);
    // The news box opens checked, and m_bNotify holds 1 to match.
    EXPECT_TRUE(window.ControlAs<QCheckBox>(1006)->isChecked());
    EXPECT_EQ(window.m_bNotify, 1);
    EXPECT_EQ(window.focusWidget(), window.Control(1000));
    // These controls, the Wi-Fi button 1012 and the file label 1046 among them, start hidden.
    for (int id : {1012, 1008, 1009, 1045, 1046}) {
        EXPECT_TRUE(window.Control(id)->isHidden()) << id;
    }
    for (int id : kOperationControls) {
        EXPECT_TRUE(window.Control(id)->isVisible() && window.Control(id)->isEnabled()) << id;
    }
    // The title bar offers no close button, so the window ends only through its own controls or
    // keys.
    EXPECT_FALSE(window.windowFlags() & Qt::WindowCloseButtonHint);
    // m_szModulePath holds the running executable's path as UTF-16.
    EXPECT_EQ(QString::fromStdU16String(window.m_szModulePath.data()),
              QCoreApplication::applicationFilePath());
}

TEST_F(MainWindowTest, OpensInJapaneseForAJapaneseLocale) {
    // The locale name is turned into a language id, so the texts checked below are the Japanese
    // ones.
    ChooseUiLanguage(LanguageIdFromLocale("ja_JP.UTF-8"));
    CTavrelDlg window;
    window.OnInitDialog();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Korvane  ｱｯﾌﾟﾃﾞｰﾄ ( v 3.4.0 )"));
    EXPECT_EQ(TextOf(window, 1000), QStringLiteral("アップデートチェック"));
    EXPECT_EQ(TextOf(window, 1), QStringLiteral("終了"));
    EXPECT_EQ(TextOf(window, 1012), QStringLiteral("WiFiの設定"));
    // Without pass.ini both fields stay empty and nothing is shown.
    EXPECT_EQ(window.ControlAs<QLineEdit>(1002)->text(), "");
    EXPECT_EQ(window.ControlAs<QLineEdit>(1003)->text(), "");
    EXPECT_TRUE(window.ControlAs<QCheckBox>(1006)->isChecked());
}

TEST_F(MainWindowTest, StandardButtonsSpeakTheLanguageOfTheTexts) {
    // The buttons of a Yes/No question, as the window shows it, in each language.
    auto buttonsOfAQuestion = [] {
        CTavrelDlg window;
        QStringList buttons;
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                buttons << box->button(QMessageBox::Yes)->text()
                        << box->button(QMessageBox::No)->text();
                box->button(QMessageBox::No)->click();
            }
        });
        answer.start(10);
        (void)window.ShowMessage(UiText(43), MessageIcon::Question, MessageButtons::YesNo);
        return buttons;
    };
    ChooseUiLanguage(kJapaneseLanguageId);
    // Loads Qt's own translations for the chosen language so the standard buttons follow it. It is
    // called again after each ChooseUiLanguage.
    EXPECT_TRUE(InstallQtTranslations());
    const QStringList japanese = buttonsOfAQuestion();
    ChooseUiLanguage(1033);
    EXPECT_TRUE(InstallQtTranslations());
    const QStringList english = buttonsOfAQuestion();
    ASSERT_EQ(japanese.size(), 2);
    // Only the start of the text is compared, leaving room for whatever the translation puts after
    // the word.
    EXPECT_TRUE(japanese[0].startsWith(QString::fromUtf8("はい"))) << japanese[0].toStdString();
    EXPECT_TRUE(japanese[1].startsWith(QString::fromUtf8("いいえ"))) << japanese[1].toStdString();
    // English keeps Qt's untranslated texts along with their & mnemonics.
    EXPECT_EQ(english, (QStringList{"&Yes", "&No"}));
}

TEST_F(MainWindowTest, StartUpFlagsFollowTheCommandLine) {
    struct Case {
        QStringList arguments;
        bool swap, autoStart, batch;
    };
    // e sets swap and auto start, b sets batch and auto start, both together set all three, and an
    // unknown argument such as x.txt sets none.
    for (const Case& c :
         {Case{{}, false, false, false}, Case{{"e"}, true, true, false},
          Case{{"-b"}, false, true, true}, Case{{"/e", "b"}, true, true, true},
          Case{{"b", "e"}, true, true, true}, Case{{"x.txt"}, false, false, false}}) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        CCustomCommandLineInfo info;
        info.ParseCommandLine(QStringList{"korvane"} + c.arguments);
        CTavrelDlg window;
        // Copies the parsed flags into the window without opening it.
        ApplyStartupFlags(info, window);
        EXPECT_EQ(window.m_bFinishSwapOnStart, c.swap);
        EXPECT_EQ(window.m_bAutoStart, c.autoStart);
        EXPECT_EQ(window.m_bBatch, c.batch);
    }
}

TEST_F(MainWindowTest, AWorkerGetsTheFieldsAndTheButtonsStayDisabledUntilItFinishes) {
    CTavrelDlg window;
    window.OnInitDialog();
    window.show();
    // The worker blocks on this shared future, so the window can be checked mid-run; the promise
    // is fulfilled only after those checks.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Carries a copy of the job the worker received back to the test thread.
    std::promise<UpdateJob> seen;
    window.SetWorkerEntry([&seen, released](UpdateJob& job) {
        seen.set_value(job);
        released.wait();
        return 0;
    });
    window.ControlAs<QLineEdit>(1002)->setText("111222333");
    window.ControlAs<QLineEdit>(1003)->setText("");
    // Unchecking the box must show up in the job as notify 0.
    window.ControlAs<QCheckBox>(1006)->setChecked(false);

    // A click on Start reads the fields into an UpdateJob and starts the worker with it.
    QTest::mouseClick(window.ControlAs<QPushButton>(1000), Qt::LeftButton);
    // Blocks until the worker has started and handed over its job.
    const UpdateJob job = seen.get_future().get();
    EXPECT_EQ(job.window, &window);
    EXPECT_EQ(job.serial, u"111222333");
    EXPECT_EQ(job.password, u"");
    EXPECT_EQ(job.notify, 0);
    EXPECT_EQ(job.batch, 0);
    EXPECT_EQ(job.modulePath, window.m_szModulePath);
    for (int id : kOperationControls) {
        EXPECT_FALSE(window.Control(id)->isEnabled()) << id;
    }
    EXPECT_TRUE(window.Control(1001)->isEnabled()); // the status log never is disabled

    // Lets the worker return 0; the window re-enables its controls when it handles the end, which
    // WaitFor gives it the events to do.
    release.set_value();
    EXPECT_TRUE(WaitFor([&] { return window.Control(1000)->isEnabled(); }));
    for (int id : kOperationControls) {
        EXPECT_TRUE(window.Control(id)->isEnabled()) << id;
    }
    // The worker has to be over before the window is destroyed at the end of the case.
    EXPECT_TRUE(WaitFor([&] { return !window.IsWorkerRunning(); }));
}

TEST_F(MainWindowTest, EnterStartsAnUpdateOnlyWhileStartIsEnabled) {
    CTavrelDlg window;
    window.OnInitDialog();
    window.show();
    std::atomic<int> runs{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    window.SetWorkerEntry([&runs, released](UpdateJob&) {
        ++runs;
        released.wait();
        return 0;
    });
    // Return in the password field starts an update, just as a click on Start does.
    QTest::keyClick(window.ControlAs<QLineEdit>(1003), Qt::Key_Return);
    EXPECT_TRUE(WaitFor([&] { return runs.load() == 1; }));
    QTest::keyClick(window.ControlAs<QLineEdit>(1003), Qt::Key_Return); // disabled now
    // Gives a wrongly started second worker 100 ms to show up in runs.
    QTest::qWait(100);
    EXPECT_EQ(runs.load(), 1);
    // Return neither started a second run nor closed the dialog.
    EXPECT_TRUE(window.isVisible());
    release.set_value();
    EXPECT_TRUE(WaitFor([&] { return window.Control(1000)->isEnabled(); }));
    EXPECT_TRUE(WaitFor([&] { return !window.IsWorkerRunning(); }));
}

TEST_F(MainWindowTest, StatusLinesAreShownOneByOneInOrder) {
    CTavrelDlg window;
    window.OnInitDialog();
    window.show();
    QStringList shown;
    // Each textChanged appends a snapshot of the whole log, so the list records every state the
    // log passed through.
    QObject::connect(window.ControlAs<QPlainTextEdit>(1001), &QPlainTextEdit::textChanged,
                     [&] { shown << window.ControlAs<QPlainTextEdit>(1001)->toPlainText(); });
    window.SetWorkerEntry([](UpdateJob& job) {
        {
            std::lock_guard lock(ChannelLock());
            OverallProgress.unit = UiText(71);
            OverallProgress.done = 3;
            OverallProgress.total = 10;
        }
        // Each AppendStatus waits until the window has taken the text, so the next piece is added
        // only after this one is shown.
        AppendStatus(job, u"Connecting to server...");
        AppendStatus(job, u" OK\r\n\r\n");
        AppendStatus(job, u"Downloading file: a.bin");
        return 0;
    });
    // Starts the worker directly, with no click on Start.
    window.OnStartUpdate();
    EXPECT_TRUE(WaitFor([&] { return window.Control(1000)->isEnabled(); }));
    // Each line was shown by itself before the next was added: none dropped, none merged.
    EXPECT_EQ(shown, (QStringList{"Connecting to server...", "Connecting to server... OK\n\n",
                                  "Connecting to server... OK\n\nDownloading file: a.bin"}));
    // Done and total come from OverallProgress, followed by unit text 71: 3 and 10 give 3/10
    // Files.
    EXPECT_EQ(window.ControlAs<QLabel>(1009)->text(), "3/10 Files");
    EXPECT_EQ(window.m_progressOverall->value(), 3);
    // The bar runs from 1 up to total, with done as its value.
    EXPECT_EQ(window.m_progressOverall->minimum(), 1);
    EXPECT_EQ(window.m_progressOverall->maximum(), 10);
    // The newest line is in view: the caret sits at the end.
    EXPECT_EQ(window.ControlAs<QPlainTextEdit>(1001)->textCursor().position(),
              window.ControlAs<QPlainTextEdit>(1001)->document()->characterCount() - 1);
    EXPECT_TRUE(WaitFor([&] { return !window.IsWorkerRunning(); }));
}

// A download answer is its file plus two bytes of prefix: the bytes received can pass the
// file's size, the percentage shown never passes 100.
TEST_F(MainWindowTest, FilePercentagesRiseOnlyAndStopAtAHundred) {
    CTavrelDlg window;
    window.OnInitDialog();
    window.show();
    std::vector<int> barPositions;
    // Records every value the file bar takes, so a lower, repeated or over-full report reaching it
    // would show up here.
    QObject::connect(window.m_progressFile, &QProgressBar::valueChanged,
                     [&](int value) { barPositions.push_back(value); });
    window.SetWorkerEntry([](UpdateJob& job) {
        {
            std::lock_guard lock(ChannelLock());
            // The label is shared text and is set under ChannelLock; the byte figures below are
            // set without it.
            FileProgress.label = u"Support\\a.bin";
        }
        // With a size of 1000, 400 bytes give 40; the full 1002-byte answer would give just over
        // 100 and is held at 100.
        FileProgress.totalBytes = 1000;
        FileProgress.percent = 0;
        ReportFilePercent(&job, 0, 400, 0, 0);  // 40 %
        ReportFilePercent(&job, 0, 300, 0, 0);  // lower: nothing posted
        ReportFilePercent(&job, 0, 400, 0, 0);  // the same: nothing posted
        ReportFilePercent(&job, 0, 1002, 0, 0); // the whole answer: 100 %
        ReportFilePercent(&job, 0, 1500, 0, 0); // more still: nothing posted
        return 0;
    });
    window.OnStartUpdate();
    EXPECT_TRUE(WaitFor([&] { return window.Control(1000)->isEnabled(); }));
    // The label joins the file name, the percentage and the size in bytes.
    EXPECT_EQ(window.ControlAs<QLabel>(1046)->text(), "Support\\a.bin - 100% (1000 B)");
    EXPECT_EQ(window.m_progressFile->value(), 100); // kept at its end
    // Only two positions reached the bar, in rising order.
    EXPECT_EQ(barPositions, (std::vector<int>{40, 100}));
    EXPECT_TRUE(WaitFor([&] { return !window.IsWorkerRunning(); }));
}

TEST_F(MainWindowTest, ALabelWithoutSizeStandsAloneAndResetsTheFileBar) {
    CTavrelDlg window;
    window.OnInitDialog();
    window.show();
    window.SetWorkerEntry([](UpdateJob& job) {
        {
            std::lock_guard lock(ChannelLock());
            FileProgress.label = u"b.bin";
        }
        FileProgress.totalBytes = 200;
        ReportFilePercent(&job, 0, 100, 0, 0); // 50 %
        {
            std::lock_guard lock(ChannelLock());
            FileProgress.label = u"Checking files";
            StatusLog = u"line\r\n";
        }
        // A total of zero marks the label as a plain status text that has no size.
        FileProgress.totalBytes = 0;
        // Posts WM_FILE_PROGRESS and waits on FileProgress.ack until the window has handled it.
        PostAndWait(job, FileProgress.ack, WM_FILE_PROGRESS);
        return 0;
    });
    window.OnStartUpdate();
    EXPECT_TRUE(WaitFor([&] { return window.Control(1000)->isEnabled(); }));
    EXPECT_EQ(window.ControlAs<QLabel>(1046)->text(), "Checking files");
    // The file bar falls back to 0 from the 50 it showed.
    EXPECT_EQ(window.m_progressFile->value(), 0);
    EXPECT_TRUE(WaitFor([&] { return !window.IsWorkerRunning(); }));
}

TEST_F(MainWindowTest, KilobyteProgressIsPostedWithoutWaiting) {
    CTavrelDlg window;
    window.OnInitDialog();
    window.show();
    window.SetWorkerEntry([](UpdateJob& job) {
        {
            std::lock_guard lock(ChannelLock());
            OverallProgress.unit = UiText(79);
        }
        // 10240 bytes make 10 KB and 2048 make 2 KB, which gives the 2/10 KB awaited below.
        ReportKilobyteProgress(&job, 10240, 1023, 0, 0);
        ReportKilobyteProgress(&job, 10240, 2048, 0, 0);
        return 0;
    });
    window.OnStartUpdate();
    // These posts are not waited for, so Start can come back before the label shows its last
    // count; the label is therefore awaited on its own.
    EXPECT_TRUE(WaitFor([&] { return window.Control(1000)->isEnabled(); }));
    EXPECT_TRUE(WaitFor([&] { return window.ControlAs<QLabel>(1009)->text() == "2/10 KB"; }));
    EXPECT_TRUE(WaitFor([&] { return !window.IsWorkerRunning(); }));
}

TEST_F(MainWindowTest, MessagesFromAWorkerAreAnsweredOnTheWindowsThread) {
    CTavrelDlg window;
    window.OnInitDialog();
    window.show();
    QString boxText;
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    // Polls every 20 ms for a modal QMessageBox, records its text and icon, and answers No.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxText = box->text();
            boxIcon = box->icon();
            box->button(QMessageBox::No)->click();
        }
    });
    answer.start(20);
    // Written on the worker thread and read on this one, hence atomic.
    std::atomic<MessageResult> result{MessageResult::Ok};
    window.SetWorkerEntry([&](UpdateJob& job) {
        // The worker drives the window only through job.window, and both calls take effect on the
        // window's thread.
        job.window->ShowControl(1045, true);
        result = job.window->ShowMessage(UiText(43), MessageIcon::Question, MessageButtons::YesNo);
        return 0;
    });
    window.OnStartUpdate();
    EXPECT_TRUE(WaitFor([&] { return window.Control(1000)->isEnabled(); }));
    // The No clicked on the window's thread came back to the worker as its result.
    EXPECT_EQ(result.load(), MessageResult::No);
    EXPECT_EQ(boxIcon, QMessageBox::Question);
    EXPECT_TRUE(boxText.startsWith("A confirmation email was sent"));
    EXPECT_TRUE(window.Control(1045)->isVisible());
    EXPECT_TRUE(WaitFor([&] { return !window.IsWorkerRunning(); }));
}

TEST_F(MainWindowTest, ABatchRunReenablesTheButtonsThenClosesTheWindow) {
    CTavrelDlg window;
    // With auto start and batch set, DoModal starts the worker itself and closes the window once
    // the run ends.
    window.m_bAutoStart = true;
    window.m_bBatch = true;
    std::atomic<int> batchFlag{-1};
    window.SetWorkerEntry([&](UpdateJob& job) {
        batchFlag = job.batch;
        return 0;
    });
    bool enabledAtClose = false;
    // Captures the Start button's state at the moment the dialog finishes.
    QObject::connect(&window, &QDialog::finished,
                     [&] { enabledAtClose = window.Control(1000)->isEnabled(); });
    QTimer guard; // a window that never closes fails the case instead of hanging it
    guard.setSingleShot(true);
    // done(99) makes DoModal return 99, failing the expectation of 0 rather than hanging.
    QObject::connect(&guard, &QTimer::timeout, [&] { window.done(99); });
    guard.start(10000);
    // A finished batch run closes the dialog with result 0.
    EXPECT_EQ(window.DoModal(), 0);
    EXPECT_EQ(batchFlag.load(), 1);
    EXPECT_TRUE(enabledAtClose);
    EXPECT_TRUE(WaitFor([&] { return !window.IsWorkerRunning(); }));
}

TEST_F(MainWindowTest, ARelaunchThatCannotStageOrVerifyLeavesTheWindowOpen) {
    CTavrelDlg window;
    window.OnInitDialog();
    window.show();
    QStringList shown;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown << box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    // Any box that opens is recorded and answered with Ok every 10 ms.
    answer.start(10);

    window.OnUpdaterRelaunch(2); // no updater copy in the list's place: nothing to stage
    card.Write("Support/updater/korvane.exe", "");
    window.OnUpdaterRelaunch(2); // an empty copy falls short
    // Neither failed staging opened a box or closed the window.
    EXPECT_TRUE(shown.isEmpty());
    EXPECT_TRUE(window.isVisible());
    // Nothing was staged at the card's root.
    EXPECT_FALSE(fs::exists(card.Path() / "new_korvane.exe"));

    // A copy without a publisher's signature is staged but never started.
    card.Write("Support/updater/korvane.exe", "#!/bin/sh\ntouch started\n");
    window.OnUpdaterRelaunch(2);
    // Puts the staged copy in place so that argument 1, which starts it, finds a file to check.
    card.Write("new_korvane.exe", "#!/bin/sh\ntouch started\n");
    window.OnUpdaterRelaunch(1);
    // Staging with 2 and starting with 1 each end in one Update failed box.
    EXPECT_EQ(shown, (QStringList{"Update failed", "Update failed"}));
    EXPECT_TRUE(window.isVisible());
    // Leaves time for a script started by mistake to create its marker file.
    QTest::qWait(300);
    EXPECT_FALSE(fs::exists(card.Path() / "started"));

    window.OnUpdaterRelaunch(0); // only closes
    EXPECT_FALSE(window.isVisible());
    // Closing through the relaunch message ends the dialog with result 0.
    EXPECT_EQ(window.result(), 0);
}

TEST_F(MainWindowTest, AClosingRelaunchWaitsForTheFailedRelaunchsBox) {
    // Batch mode: the run asks for the new updater, then the worker asks the window to close.
    // The new updater fails its check; its box must not lose its window underneath it.
    card.Write("Support/updater/korvane.exe", "#!/bin/sh\ntouch started\n");
    CTavrelDlg window;
    window.OnInitDialog();
    window.show();
    QStringList shown;
    bool windowUnderTheBox = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown << box->text();
            windowUnderTheBox = window.isVisible();
            box->button(QMessageBox::Ok)->click();
        }
    });
    answer.start(50);
    // Both requests are queued before either is handled. While the box of the first is open, its
    // modal loop could handle the close, yet the window must still be visible when the box is
    // answered.
    window.PostMessage(WM_UPDATER_RELAUNCH, 2);
    window.PostMessage(WM_UPDATER_RELAUNCH, 0);
    EXPECT_TRUE(WaitFor([&] { return !window.isVisible() && !shown.isEmpty(); }));
    EXPECT_EQ(shown, QStringList{"Update failed"});
    EXPECT_TRUE(windowUnderTheBox);
    EXPECT_EQ(window.result(), 0);
}

TEST_F(MainWindowTest, ExitSavesTheFieldsAndEndsTheWindow) {
    CTavrelDlg window;
    // A zero timer runs inside DoModal's event loop, once the window is open.
    QTimer::singleShot(0, [&] {
        window.ControlAs<QLineEdit>(1002)->setText("555666777");
        QTest::mouseClick(window.ControlAs<QPushButton>(1), Qt::LeftButton);
    });
    // Exit accepts the dialog and stores the serial field in m_strSerial.
    EXPECT_EQ(window.DoModal(), QDialog::Accepted);
    EXPECT_EQ(window.m_strSerial, "555666777");
}

TEST_F(MainWindowTest, EscEndsTheWindowWithoutSaving) {
    CTavrelDlg window;
    QTimer::singleShot(0, [&] {
        window.ControlAs<QLineEdit>(1002)->setText("555666777");
        QTest::keyClick(&window, Qt::Key_Escape);
    });
    // Esc rejects the dialog and leaves m_strSerial empty, though the field was changed.
    EXPECT_EQ(window.DoModal(), QDialog::Rejected);
    EXPECT_EQ(window.m_strSerial, "");
}

TEST_F(MainWindowTest, TheWiFiSettingsButtonShowsOnlyWithItsSettingAndOpensTheDialog) {
    card.Write("pass.ini", "serial=987654321\npass=x\n");
    // The active settings are global, so the previous ones are put back right after OnInitDialog
    // for the cases that follow.
    const Settings previous = ActiveSettings();
    {
        CTavrelDlg window;
        window.OnInitDialog();
        window.show();
        EXPECT_FALSE(window.Control(1012)->isVisible());
    }
    Settings withButton = previous;
    withButton.showWiFiSettings = true;
    // The setting is read in OnInitDialog; the button keeps the visibility decided there after the
    // setting is restored.
    SetActiveSettings(withButton);
    CTavrelDlg window;
    window.OnInitDialog();
    SetActiveSettings(previous);
    window.show();
    ASSERT_TRUE(window.Control(1012)->isVisible());

    // The dialog receives the stored serial number, not what the field holds since.
    window.ControlAs<QLineEdit>(1002)->setText("111");
    std::string serial;
    QString networkName;
    QTimer timer;
    // Waits for the modal CWiFiSettingsDlg, records its serial and its network-name field, then
    // clicks button 2 to close it.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (auto* dialog = dynamic_cast<CWiFiSettingsDlg*>(QApplication::activeModalWidget())) {
            serial = dialog->Serial();
            networkName = dialog->ControlAs<QLineEdit>(1015)->text();
            dialog->ControlAs<QPushButton>(2)->click();
        }
    });
    timer.start(10);
    // click() blocks in the dialog's modal loop until the timer closes it.
    window.ControlAs<QPushButton>(1012)->click();
    EXPECT_EQ(serial, "987654321");
    // The network name is a fixed prefix followed by that serial.
    EXPECT_EQ(networkName, "ORVIK-X-987654321");
    // Closing with button 2 leaves no wifi folder in the card.
    EXPECT_FALSE(fs::exists("wifi"));
}

} // namespace
} // namespace korvane
