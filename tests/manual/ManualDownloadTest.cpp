// The manual download through the real main window (offscreen): button 1010 against
// korvane-server and against scripted answers, with the save dialog answered by the test.

#include "app/TavrelDlg.h"
#include "net/Settings.h"
#include "platform/DesktopOpen.h"
#include "text/UiText.h"

#include "tests/server/ServerHarness.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::ScriptedAnswer;

// UI text is turned into the line-end form that the message boxes hold, so that messages can be
// compared with it.
QString Shown(TextId id) {
    return QString::fromStdU16String(UiText(id)).replace("\r\n", "\n");
}

class ManualDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = fs::current_path();
        // Running from the card folder lets pass.ini be found in the current directory. A private
        // TMPDIR lets Download check that no temporary copy is left behind.
        fs::current_path(card.Path());
        m_previousTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("TMPDIR", tmp.Path().c_str(), 1);
        ChooseUiLanguage(1033);
        ResetChannel();
        UseServer(scripted.BaseUrl());
        card.Write("pass.ini", "serial=123456789\r\npass=pw&1\r\n");
        // Records each file the application asks to open instead of opening it, and reports
        // success.
        SetDesktopOpener([this](const fs::path& file) {
            std::lock_guard lock(m_openedMutex);
            opened.push_back(file);
            return true;
        });
        // A modal dialog runs its own event loop, which keeps firing this timer. Every 5 ms the
        // timer answers whatever dialog or message box is up.
        QObject::connect(&m_answerer, &QTimer::timeout, [this] { AnswerModal(); });
        m_answerer.start(5);
    }
    void TearDown() override {
        // The timer stops before the window is destroyed, so no answer can reach a dialog of a
        // dead window. The directory and TMPDIR are then restored.
        m_answerer.stop();
        window.reset();
        SetDesktopOpener({});
        fs::current_path(m_previous);
        if (m_previousTmp.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", m_previousTmp.c_str(), 1);
        }
    }

    static void UseServer(const std::string& url) {
        Settings settings;
        settings.serverUrl = url;
        SetActiveSettings(settings);
    }

    // Presses "Download user manual" and waits for the worker's end.
    void Download() {
        // One window per test: it is built and initialised on the first download and reused by the
        // later ones.
        if (!window) {
            window = std::make_unique<CTavrelDlg>();
            window->OnInitDialog();
            window->show();
        }
        // confirmations is not cleared here, so it counts across all downloads of a test.
        messages.clear();
        suggested.clear();
        opened.clear();
        scripted.ClearRequests();
        window->ControlAs<QAbstractButton>(1010)->click();
        // While it runs, nothing else can be started, nor a second download.
        for (int id : {1000, 1002, 1003, 1006, 1007, 1, 1010}) {
            // This check runs straight after the click, while the worker is still running.
            EXPECT_FALSE(window->Control(id)->isEnabled()) << id;
        }
        // qWaitFor keeps the event loop running, so the timer can answer dialogs while the test
        // waits up to 30 s.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return !window->IsWorkerRunning() && window->Control(1010)->isEnabled(); },
            30000));
        // The private copy of the document is gone, whatever the outcome.
        for (const auto& left : fs::directory_iterator(tmp.Path())) {
            EXPECT_FALSE(left.path().filename().string().starts_with("korvane-manual"))
                << left.path();
        }
    }

    QString Status() const { return window->ControlAs<QPlainTextEdit>(1001)->toPlainText(); }

    void AnswerModal() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible()) {
            return;
        }
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            // An answered dialog stays active until its queued accept runs. This guard keeps it
            // from being recorded or answered twice.
            if (dialog == m_answered) {
                return; // its answer is on its way
            }
            m_answered = dialog;
            // The suggested name is the file name of the selection the dialog opens with.
            suggested.push_back(QFileInfo(dialog->selectedFiles().value(0)).fileName());
            filters.push_back(dialog->nameFilters().join(";"));
            if (saveAs) {
                dialog->selectFile(QString::fromStdString(saveAs->string()));
                // Later, not inside this timer slot: accepting may ask whether to replace the file,
                // and that question must find this timer free to answer it.
                QTimer::singleShot(0, dialog,
                                   [dialog] { static_cast<QDialog*>(dialog)->accept(); });
            } else {
                // With no saveAs set, the dialog is cancelled.
                dialog->reject();
            }
            return;
        }
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // A box whose parent is the file dialog is the replace question; it is counted but not
            // recorded as an application message.
            if (qobject_cast<QFileDialog*>(box->parentWidget()) != nullptr) {
                ++confirmations; // the dialog asking before it replaces a file
            } else {
                messages.push_back(box->text());
            }
            // Plain messages offer Ok and the replace question offers Yes, so clicking whichever
            // is present always agrees.
            QAbstractButton* button = box->button(QMessageBox::Ok);
            if (button == nullptr) {
                button = box->button(QMessageBox::Yes);
            }
            button->click();
        }
    }

    test::TempDir card;
    test::TempDir tmp;
    test::TempDir saved;
    test::TestHttpServer scripted;
    std::unique_ptr<CTavrelDlg> window;
    std::vector<QString> messages;
    std::vector<QString> suggested;
    std::vector<QString> filters;
    int confirmations = 0;
    std::vector<fs::path> opened;
    // nullopt makes AnswerModal cancel the save dialog.
    std::optional<fs::path> saveAs;

private:
    std::mutex m_openedMutex;
    fs::path m_previous;
    std::string m_previousTmp;
    QTimer m_answerer;
    // QPointer turns null once the dialog is deleted, so a later dialog created at the same
    // address is not mistaken for it.
    QPointer<QFileDialog> m_answered;
};

const QString kConnected = "Connecting to server... OK\n\n";
const QString kDownloading = "Downloading user manual...";

TEST_F(ManualDownloadTest, DownloadsSavesAndOpensTheManualFromKorvaneServer) {
    server::test::ServerHarness harness;
    // A 9-byte header plus 300000 bytes of i*7 that wrap through every byte value, so any change
    // of bytes on the way or when saving shows in the comparison.
    std::string pdf = "%PDF-1.4\n";
    for (int i = 0; i < 300000; ++i) {
        pdf += static_cast<char>(i * 7);
    }
    harness.dir.Write("Guide-EN.pdf", pdf);
    harness.options.manualFile = harness.dir.Path() / "Guide-EN.pdf";
    harness.Start();
    harness.AddDevice("123456789", "pw&1");
    UseServer(harness.Url(""));

    saveAs = saved.Path() / "my manual.pdf";
    Download();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(suggested, std::vector<QString>{"Guide-EN.pdf"});
    EXPECT_EQ(filters, std::vector<QString>{"PDF Document (*.pdf)"});
    EXPECT_EQ(Status(), kConnected + kDownloading + " OK\n\nUser manual:\n  * my manual.pdf");
    EXPECT_EQ(saved.Read("my manual.pdf"), pdf);
    EXPECT_EQ(opened, std::vector<fs::path>{*saveAs});
    EXPECT_TRUE(window->Control(1008)->isVisible());
    EXPECT_TRUE(window->Control(1009)->isVisible());
    EXPECT_EQ(window->ControlAs<QProgressBar>(1008)->value(), 292); // whole KB of 300009 bytes

    // A second download over the saved file asks first, then replaces it whole.
    Download();
    // The first save went into an empty folder, so only this second one asks about replacing the
    // file.
    EXPECT_EQ(confirmations, 1);
    EXPECT_EQ(saved.Read("my manual.pdf"), pdf);
    EXPECT_EQ(opened.size(), 1u);
    // The first entry is still the manual, and nothing else was left in the folder by the replace.
    EXPECT_EQ(fs::directory_iterator(saved.Path())->path().filename(), "my manual.pdf");

    // A wrong password: the server's refusal is not a manual's address.
    card.Write("pass.ini", "serial=123456789\r\npass=wrong\r\n");
    // The window reads pass.ini again, so the wrong password is used.
    window->LoadPassIni();
    Download();
    EXPECT_EQ(messages, std::vector<QString>{Shown(42)});
    // After the refusal the status ends at the connection line, with no download line.
    EXPECT_EQ(Status(), kConnected);
}

TEST_F(ManualDownloadTest, TheRequestCarriesTheLoginAsItStands) {
    scripted.Answer("/script/manual.php", test::Body("no"));
    Download();
    const auto requests = scripted.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The body's '&' inside the password is sent unescaped, exactly as pass.ini holds it.
    EXPECT_EQ(requests[0].body, "serial=123456789&pwd=pw&1");
}

TEST_F(ManualDownloadTest, EachFailureShowsItsMessageAndStatus) {
    const std::string doc = scripted.BaseUrl() + "docs/manual.pdf";
    ScriptedAnswer dropped = test::Body(std::string(100000, 'x'));
    dropped.dropAfter = 5000;
    struct Case {
        const char* name;
        std::string pass;
        std::optional<ScriptedAnswer> manual; // nullopt: no server at all
        ScriptedAnswer document;
        std::optional<fs::path> saveAs;
        std::vector<QString> messages;
        QString status;
        bool documentAsked;
    };
    // Its parent folder does not exist, so the save fails; the end of each case checks that the
    // folder was not created.
    const fs::path missingFolder = saved.Path() / "missing" / "m.pdf";
    const std::vector<Case> cases = {
        {"empty password", "", test::Body("PDF AT: " + doc), {}, {}, {Shown(39)}, "", false},
        {"no server",
         "pw",
         std::nullopt,
         {},
         {},
         {Shown(41)},
         "Connecting to server... Error\n\n",
         false},
        {"one byte",
         "pw",
         test::Body("P"),
         {},
         {},
         {Shown(42)},
         "Connecting to server... Error\n\n",
         false},
        {"error text",
         "pw",
         test::Body("Error: no manual"),
         {},
         {},
         {Shown(42)},
         kConnected,
         false},
        {"address too long for the transfer",
         "pw",
         test::Body("PDF AT: " + doc + "?" + std::string(500, 'q')),
         {},
         {},
         {Shown(42)},
         kConnected,
         false},
        {"document cut off",
         "pw",
         test::Body("PDF AT: " + doc),
         dropped,
         saved.Path() / "m.pdf",
         {Shown(53)},
         kConnected + kDownloading + " Error\n\n",
         true},
        {"cancelled",
         "pw",
         test::Body("PDF AT: " + doc),
         test::Body("%PDF"),
         std::nullopt,
         {},
         kConnected + kDownloading,
         true},
        {"cannot be saved",
         "pw",
         test::Body("PDF AT: " + doc),
         test::Body("%PDF"),
         missingFolder,
         {Shown(68)},
         kConnected + kDownloading + " Error\n\nUser manual downloaded failed: Error",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetChannel();
        card.Write("pass.ini", "serial=123456789\r\npass=" + c.pass + "\r\n");
        // This server is started only for its address and then stopped, so connecting to it fails.
        test::TestHttpServer gone;
        if (c.manual) {
            scripted.Answer("/script/manual.php", *c.manual);
            UseServer(scripted.BaseUrl());
        } else {
            UseServer(gone.BaseUrl());
            gone.Stop();
        }
        scripted.Answer("/docs/manual.pdf", c.document);
        saveAs = c.saveAs;
        // Once the window exists it must reload pass.ini, so the case's password is used.
        if (window) {
            window->LoadPassIni();
        }
        Download();
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(Status(), c.status);
        EXPECT_TRUE(opened.empty());
        bool documentAsked = false;
        for (const auto& request : scripted.Requests()) {
            documentAsked = documentAsked || request.path == "/docs/manual.pdf";
        }
        EXPECT_EQ(documentAsked, c.documentAsked);
        // The save dialog appears only once the whole document has arrived. The cut-off case sets
        // saveAs but never sees a dialog.
        EXPECT_EQ(suggested.size(),
                  c.name == std::string("cancelled") || c.name == std::string("cannot be saved")
                      ? 1u
                      : 0u);
        EXPECT_FALSE(fs::exists(missingFolder.parent_path()));
    }
}

TEST_F(ManualDownloadTest, AnErrorPageServedAsTheDocumentIsStillOfferedAndSaved) {
    ScriptedAnswer page = test::Body("<html>404 Not Found</html>");
    page.status = 404;
    scripted.Answer("/script/manual.php",
                    test::Body("PDF AT: " + scripted.BaseUrl() + "docs/manual.pdf"));
    scripted.Answer("/docs/manual.pdf", page);
    saveAs = saved.Path() / "manual.pdf";
    Download();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(suggested, std::vector<QString>{"manual.pdf"});
    // The 404 page's body is saved as it came, since the status of the document request is not
    // checked.
    EXPECT_EQ(saved.Read("manual.pdf"), "<html>404 Not Found</html>");
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(ManualDownloadTest, AnAddressEndingInALineEndKeepsIt) {
    // libcurl refuses an address with a line end in it; the name offered would have been
    // "manual.pdf__".
    scripted.Answer("/script/manual.php",
                    test::Body("PDF AT: " + scripted.BaseUrl() + "docs/manual.pdf\r\n"));
    scripted.Answer("/docs/manual.pdf", test::Body("%PDF"));
    saveAs = saved.Path() / "manual.pdf";
    Download();
    // The address keeps its line end, so the document request fails and the download shows this
    // error.
    EXPECT_EQ(messages, std::vector<QString>{Shown(53)});
    EXPECT_EQ(Status(), kConnected + kDownloading + " Error\n\n");
}

} // namespace
} // namespace korvane
