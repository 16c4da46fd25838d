// Update runs through the real main window (offscreen) against the in-process test server.

#include "app/TavrelDlg.h"
#include "net/Settings.h"
#include "text/UiText.h"
#include "update/FileCheck.h"
#include "update/SyncFileList.h"
#include "update/protocol/VersionFile.h"

#include "tests/support/TempDir.h"
#include "tests/update/Distribution.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::DistFile;
using test::ScriptedAnswer;

// One message box as the answerer recorded it. The defaulted == compares text and icon together,
// so every expectation checks both.
struct Shown {
    QString text;
    QMessageBox::Icon icon;
    bool operator==(const Shown&) const = default;
};

// Lets gtest print a mismatching Shown as its text and numeric icon, so a failing EXPECT_EQ on
// messages is readable.
std::ostream& operator<<(std::ostream& out, const Shown& shown) {
    return out << "[" << shown.text.toStdString() << " / icon " << shown.icon << "]";
}

// The expected box for a text id with no icon. The catalogue's \r\n line ends become \n before
// comparison with the recorded box text.
Shown Plain(TextId id) {
    return {QString::fromStdU16String(UiText(id)).replace("\r\n", "\n"), QMessageBox::NoIcon};
}
// Same text as Plain, with the given icon.
Shown With(TextId id, QMessageBox::Icon icon) {
    Shown shown = Plain(id);
    shown.icon = icon;
    return shown;
}

// The main window, noting the relaunch requests it receives. Starting a new updater is left to
// the self-replacement tests: here only the request to close is carried out.
class Window : public CTavrelDlg {
public:
    // Notes every request in arrival order. Only 0 reaches the base window, which carries out the
    // close. Other values, such as 1 after a client-update download or 2 after a newer updater was
    // fetched, are only recorded.
    void OnUpdaterRelaunch(int wparam) override {
        relaunches.push_back(wparam);
        if (wparam == 0) {
            CTavrelDlg::OnUpdaterRelaunch(wparam);
        }
    }
    // Compared whole by the tests, for example {1} or {0}. A test that needs an empty list again
    // either clears it or replaces the window.
    std::vector<int> relaunches;
};

// Each test runs with the card as working directory, English texts, a fresh channel and settings
// aimed at the in-process server, plus a timer that answers every modal box.
class UpdateRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = fs::current_path();
        // The window works on the card through the current directory, as the kill test's program
        // does. TearDown restores the old directory after the window is gone.
        fs::current_path(card.Path());
        ChooseUiLanguage(1033);
        ResetChannel();
        Settings settings;
        settings.serverUrl = server.BaseUrl();
        SetActiveSettings(settings);
        // The password holds '&'. The request-body check in EachAnswerOfTheUpdateScript shows it
        // is sent as entered.
        card.Write("pass.ini", "serial=123456789\r\npass=pw&1\r\n");
        // Fires every 5 ms whenever an event loop runs, including qWaitFor's and a message box's
        // own loop. This is how boxes opened during a run get recorded and dismissed.
        QObject::connect(&m_answerer, &QTimer::timeout, [this] { AnswerMessageBox(); });
        m_answerer.start(5);
    }
    void TearDown() override {
        // Stopped before the window is destroyed, so no tick inspects widgets that are being torn
        // down.
        m_answerer.stop();
        window.reset();
        fs::current_path(m_previous);
    }

    // Opens the window as the program does and runs one update through its "Start update".
    void Run(bool batch = false) {
        // One window serves every Run of a test. Tests that set window to nullptr get a fresh one,
        // with empty relaunches, on their next Run.
        if (!window) {
            window = std::make_unique<Window>();
            // OnInitDialog before show, in the order the program opens it.
            window->OnInitDialog();
            window->show();
        }
        window->m_bBatch = batch;
        // Messages and the server's request log are cleared per run. Each expectation then sees
        // only this run's boxes and requests.
        messages.clear();
        server.ClearRequests();
        window->OnStartUpdate();
        // The run is over when the worker has stopped and control 1000 is enabled again. An ASSERT
        // in a helper only leaves Run, so a timeout still lets the calling test continue to its
        // own checks.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return !window->IsWorkerRunning() && window->Control(1000)->isEnabled(); },
            30000));
    }

    // The text of control 1001, which the tests treat as the run's status log.
    QString Status() const { return window->ControlAs<QPlainTextEdit>(1001)->toPlainText(); }

    // Called by the timer. It records a visible message box and dismisses it, or rejects any other
    // modal dialog.
    void AnswerMessageBox() {
        QWidget* modal = QApplication::activeModalWidget();
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) {
            // The privacy-policy agreement of the registration branch: the user denies it.
            if (auto* dialog = qobject_cast<QDialog*>(modal);
                dialog != nullptr && dialog != window.get() && dialog->isVisible()) {
                dialog->reject();
            }
            return;
        }
        // A box not yet visible is left for a later tick. It is then recorded once, when shown.
        if (!box->isVisible()) {
            return;
        }
        messages.push_back({box->text(), box->icon()});
        // Boxes with Ok are acknowledged. Others, such as Yes/No questions, get the fixture's
        // reply.
        QAbstractButton* button = box->button(QMessageBox::Ok);
        if (button == nullptr) {
            button = box->button(reply);
        }
        button->click();
    }

    test::TempDir card;
    test::TestHttpServer server;
    test::Distribution dist{server};
    std::unique_ptr<Window> window;
    std::vector<Shown> messages;
    // The answer given to boxes without Ok. Cases set it before Run, for example Yes to accept the
    // pending-registration question.
    QMessageBox::StandardButton reply = QMessageBox::No;

private:
    fs::path m_previous;
    QTimer m_answerer;
};

// The status a run shows once the server answered the update script.
const QString kConnectedOk = "Connecting to server... OK\n\n";

// Every malformed or special answer of the update script ends the run with its own boxes and
// status, and no file is requested.
TEST_F(UpdateRunTest, EachAnswerOfTheUpdateScript) {
    const QString invalid = Plain(42).text;
    struct Case {
        const char* name;
        std::string answer;
        QMessageBox::StandardButton reply;
        std::vector<Shown> messages;
        QString status;
    };
    // Zero bytes the size of one record, as the wrong-length case uses it after its header.
    const std::string oneRecord(284, '\0');
    const std::vector<Case> cases = {
        {"wrong login", "I\n", QMessageBox::No, {Plain(49)}, kConnectedOk},
        {"registration required",
         "U\n",
         QMessageBox::No,
         {With(45, QMessageBox::Warning)},
         kConnectedOk},
        {"pending, No", "P\n", QMessageBox::No, {With(43, QMessageBox::Question)}, kConnectedOk},
        {"pending, Yes",
         "P\n",
         QMessageBox::Yes,
         {With(43, QMessageBox::Question), With(45, QMessageBox::Warning)},
         kConnectedOk},
        {"client update without http",
         "Client Update: ftp://x/k.exe",
         QMessageBox::No,
         {Plain(42)},
         kConnectedOk},
        {"unknown first byte",
         "Zz",
         QMessageBox::No,
         {With(42, QMessageBox::Warning)},
         kConnectedOk + " Error\n\n"},
        {"one byte", "L", QMessageBox::No, {Plain(42)}, "Connecting to server... Error\n\n"},
        {"list too short",
         "L" + std::string(28, '\x01'),
         QMessageBox::No,
         {With(42, QMessageBox::Warning)},
         kConnectedOk},
        {"list of the wrong length",
         std::string("L\0\0\x02", 4) + oneRecord,
         QMessageBox::No,
         {{invalid + " (#2)", QMessageBox::Warning}},
         kConnectedOk},
    };
    // Each case replaces the script's answer and the question reply. It then runs on the same
    // window and checks boxes, status and the absence of get requests.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dist.updateAnswer = test::Body(c.answer);
        reply = c.reply;
        Run();
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(Status(), c.status);
        EXPECT_TRUE(dist.GetRequests().empty());
    }
    // The request carried the login exactly as entered, the news flag and the client version.
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().body, "serial=123456789&pwd=pw&1&notify=1&clientversion=340");
}

TEST_F(UpdateRunTest, AMissingPasswordOrServerEndsTheRunWithItsMessage) {
    // A pass.ini without a password stops the run before any request, with box 39.
    card.Write("pass.ini", "serial=123456789\r\n");
    Run();
    EXPECT_EQ(messages, std::vector<Shown>{Plain(39)});
    EXPECT_TRUE(server.Requests().empty());

    card.Write("pass.ini", "serial=123456789\r\npass=pw\r\n");
    // The window survives between runs, so the rewritten pass.ini is read again explicitly.
    window->LoadPassIni();
    test::TestHttpServer gone;
    // A server started and then stopped gives a URL nobody answers. The run fails to connect and
    // shows box 41.
    Settings settings;
    settings.serverUrl = gone.BaseUrl();
    gone.Stop();
    SetActiveSettings(settings);
    Run();
    EXPECT_EQ(messages, std::vector<Shown>{Plain(41)});
    EXPECT_EQ(Status(), "Connecting to server... Error\n\n");
}

// A "Client Update:" answer with an http URL downloads the named program as new_korvane.exe with a
// GET. It shows no box and asks for relaunch 1.
TEST_F(UpdateRunTest, AClientUpdateAnswerDownloadsTheNewUpdater) {
    const std::string program(70000, 'P');
    server.Answer("/dl/korvane.exe", test::Body(program));
    dist.updateAnswer = test::Body("Client Update: " + server.BaseUrl() + "dl/korvane.exe");
    Run();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(card.Read("new_korvane.exe"), program);
    EXPECT_EQ(window->relaunches, std::vector<int>{1});
    EXPECT_EQ(Status(), kConnectedOk + "Downloading client udate... \n OK\n\n");
    EXPECT_EQ(server.Requests().back().method, "GET");

    // A download that fails leaves no new program behind.
    fs::remove(card.Path() / "new_korvane.exe");
    // The server cuts the 70000-byte body after 1000 bytes. The failed download leaves no
    // new_korvane.exe and requests no relaunch, so relaunches stays {1}.
    ScriptedAnswer broken = test::Body(program);
    broken.dropAfter = 1000;
    server.Answer("/dl/korvane.exe", broken);
    Run();
    EXPECT_EQ(messages, std::vector<Shown>{Plain(53)});
    EXPECT_FALSE(fs::exists(card.Path() / "new_korvane.exe"));
    EXPECT_EQ(window->relaunches, std::vector<int>{1});

    // Neither the transfer nor the card works: the failed transfer is what the user is told.
    fs::create_directories(card.Path() / "new_korvane.exe.korvane-part" / "blocked");
    Run();
    EXPECT_EQ(messages, std::vector<Shown>{Plain(53)});

    // With the transfer healthy again, the blocked staging name alone is reported as "Cannot
    // create file (0)" and nothing is installed.
    server.Answer("/dl/korvane.exe", test::Body(program));
    Run();
    EXPECT_EQ(messages, (std::vector<Shown>{{"Cannot create file (0)", QMessageBox::NoIcon}}));
    EXPECT_FALSE(fs::exists(card.Path() / "new_korvane.exe"));
}

// a.txt is already current, c.txt is stale and b.bin is missing. Staging leftovers of a killed run
// sit in three folders, and a log waits for upload.
TEST_F(UpdateRunTest, AFullRunBringsTheCardUpToDateAndASecondFindsNothingToDo) {
    dist.files = {
        {"a.txt", "current content"},
        {"Data\\sub\\b.bin", std::string(100000, 'b')},
        {"c.txt", "new c"},
    };
    card.Write("a.txt", "current content");
    card.Write("c.txt", "old c");
    card.Write("logs/device.log", "log line");
    card.Write("download.korvane-part", "left by a killed run");
    card.Write("Reports/a/table.css.korvane-part", "left by a killed run");
    card.Write("wifi/wifisettings.dat.korvane-part", "left by a killed run");
    Run();

    EXPECT_EQ(messages, std::vector<Shown>{With(64, QMessageBox::Information)});
    EXPECT_EQ(card.Read("Data/sub/b.bin"), std::string(100000, 'b'));
    EXPECT_EQ(card.Read("c.txt"), "new c");
    // An uploaded log is deleted, and its folder with it.
    EXPECT_FALSE(fs::exists(card.Path() / "logs"));
    for (const char* leftover : {"download.korvane-part", "Reports/a/table.css.korvane-part",
                                 "wifi/wifisettings.dat.korvane-part"}) {
        EXPECT_FALSE(fs::exists(card.Path() / leftover)) << leftover;
    }
    // Only list indices 1 and 2 are fetched, since a.txt at 0 is current. The trailing "-1"
    // request follows, which every run here that reaches the list ends with.
    EXPECT_EQ(dist.GetRequests(), (std::vector<std::string>{"1", "2", "-1"}));
    std::vector<UpdateRecord> expected;
    for (const DistFile& file : dist.files) {
        expected.push_back(test::Distribution::RecordOf(file));
    }
    // ver.dat lists all three records, including a.txt, which was never downloaded.
    EXPECT_EQ(card.Read("ver.dat"), test::VersionFileBytes(expected));
    EXPECT_TRUE(Status().contains("Downloading file: Data\\sub\\b.bin\n  * 100000 bytes: OK\n\n"))
        << Status().toStdString();
    // After success, label 1009 counts 3 of 3 files, control 1008 is shown and control 1045 stays
    // hidden.
    EXPECT_EQ(window->ControlAs<QLabel>(1009)->text(), "3/3 Files");
    EXPECT_TRUE(window->Control(1008)->isVisible());
    EXPECT_FALSE(window->Control(1045)->isVisible());

    // The logs went up before the first download, over the run's cookies.
    const auto requests = server.Requests();
    const auto upload = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
        return r.path == "/script/logupload.php";
    });
    const auto firstGet = std::find_if(requests.begin(), requests.end(),
                                       [](const auto& r) { return r.path == "/script/get.php"; });
    ASSERT_NE(upload, requests.end());
    // The upload comes first. The first file request carries the cookie "run=1" from earlier in
    // the same run.
    EXPECT_LT(upload - requests.begin(), firstGet - requests.begin());
    EXPECT_EQ(firstGet->Header("Cookie"), "run=1");

    const std::string versionFile = card.Read("ver.dat");
    // Nothing changed since the first run, so the second shows box 50, fetches nothing, asks only
    // "-1" and leaves ver.dat byte for byte as it was.
    Run();
    EXPECT_EQ(messages, std::vector<Shown>{With(50, QMessageBox::Information)});
    EXPECT_TRUE(Status().endsWith("OK\n\n  * Your software is up to date.\nNo update is required "
                                  "at this time."))
        << Status().toStdString();
    EXPECT_EQ(dist.GetRequests(), std::vector<std::string>{"-1"});
    EXPECT_EQ(card.Read("ver.dat"), versionFile);
}

// The decision table of IsFileCurrent. Plain files are compared with the list's digest and size.
// History files (third field 1) are compared with their ver.dat record and the local size.
TEST_F(UpdateRunTest, TheDecisionForEachFile) {
    const DistFile plain{"f.bin", "content"};
    const DistFile history{"h.bin", "content", 1, 7};
    UpdateRecord installed = test::Distribution::RecordOf(history);
    UpdateRecord lastByteDiffers = installed;
    // Flips the byte the case name calls the revision's last, so the ver.dat record differs from
    // the list's only there.
    lastByteDiffers.revision[14] ^= 1;
    UpdateRecord otherDigest = installed;
    otherDigest.digest[0] ^= 1;
    const UpdateRecord other = test::Distribution::RecordOf({"other", "x"});
    struct Case {
        const char* name;
        DistFile file;
        // "/" means a folder stands where the file should be. nullopt means no local file.
        std::optional<std::string> local;          // "/" : a folder stands in the file's place
        std::optional<UpdateRecord> versionRecord; // none: no ver.dat
        bool current;
    };
    const std::vector<Case> cases = {
        {"own digest, a folder in the file's place", plain, "/", std::nullopt, false},
        {"history, a folder in the file's place", history, "/", installed, false},
        {"history, its name missing from ver.dat", history, "content", other, false},
        {"own digest, same content", plain, "content", std::nullopt, true},
        {"own digest, missing file", plain, std::nullopt, std::nullopt, false},
        {"own digest, other size", plain, "content!", std::nullopt, false},
        {"own digest, same size, other content", plain, "CONTENT", std::nullopt, false},
        {"history, no ver.dat", history, "content", std::nullopt, false},
        {"history, matching ver.dat", history, "content", installed, true},
        {"history, revision differs in its last byte", history, "content", lastByteDiffers, false},
        {"history, ver.dat digest differs", history, "content", otherDigest, false},
        {"history, other size", history, "content!", installed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with neither the file nor ver.dat, so no earlier case's state is
        // judged.
        fs::remove_all(card.Path() / c.file.name);
        fs::remove(card.Path() / "ver.dat");
        if (c.local == "/") {
            // A non-empty folder at the file's path, so it cannot be mistaken for a file.
            fs::create_directories(card.Path() / c.file.name / "content");
        } else if (c.local) {
            card.Write(c.file.name, *c.local);
        }
        if (c.versionRecord) {
            // The unrelated record goes first, so a match must come from looking the name up, not
            // from the first entry.
            card.Write("ver.dat", test::VersionFileBytes({other, *c.versionRecord}));
        }
        UpdateRecord record = test::Distribution::RecordOf(c.file);
        // For history files this spoils the list's own digest. A true result can then only come
        // from ver.dat. XOR with 0 leaves plain files' digests intact.
        record.digest[15] ^= c.file.checkByHistory; // a history check never uses the list's own
        const VersionIndex index = VersionIndex::Load(card.Path() / "ver.dat");
        EXPECT_EQ(IsFileCurrent(record, card.Path() / c.file.name, index), c.current);
        // On a history match the record's digest is replaced by the local file's MD5. Here the
        // file holds "content", so it equals Md5Of("content").
        if (c.current && c.file.checkByHistory != 0) {
            EXPECT_EQ(record.digest, test::Md5Of("content")); // takes the local file's digest
        }
    }
}

// The same name is listed twice. Index 0 downloads "new", and index 1 must then be judged current,
// not by the earlier look at "old". Indices 2 to 41 are current, and later.bin at 42 is fetched,
// giving requests 0, 42, -1.
TEST_F(UpdateRunTest, ALaterRecordIsJudgedOnTheCardAsTheDownloadsBeforeItLeftIt) {
    // Files are examined ahead of the loop; a download must void what was examined before it.
    // Here the second record of "same.bin" matches only what the first one downloads.
    dist.files = {{"same.bin", "new"}, {"same.bin", "new"}};
    for (int i = 0; i < 40; ++i) {
        dist.files.push_back({"f" + std::to_string(i), "current"});
        card.Write("f" + std::to_string(i), "current");
    }
    dist.files.push_back({"later.bin", "new"});
    card.Write("same.bin", "old");
    card.Write("later.bin", "old");
    Run();
    EXPECT_EQ(messages, std::vector<Shown>{With(64, QMessageBox::Information)});
    EXPECT_EQ(dist.GetRequests(), (std::vector<std::string>{"0", "42", "-1"}));
    EXPECT_EQ(card.Read("same.bin"), "new");
    EXPECT_EQ(card.Read("later.bin"), "new");
}

// one.bin (8000 bytes) always downloads first, then the second file fails its own way. The run
// stops without ver.dat, keeps one.bin and leaves no staging file and nothing beside the card.
TEST_F(UpdateRunTest, EachDownloadFailureStopsTheRunWithItsMessage) {
    const Shown failed = With(62, QMessageBox::Warning);
    auto cannotCreate = [](int number) {
        return Shown{QString("Cannot create file (%1)").arg(number), QMessageBox::NoIcon};
    };
    // A valid download starts with "BF" and then the content. This one is cut after 100 of its
    // 5002 bytes.
    ScriptedAnswer dropped = test::Body("BF" + std::string(5000, 'x'));
    dropped.dropAfter = 100;
    struct Case {
        const char* name;
        DistFile second;
        std::function<void()> prepare;
        std::vector<Shown> messages;
    };
    // "Longer than the largest file": 9000 content bytes exceed 8000, the largest size in this
    // list, and are rejected like a short answer. Each refused name below fails as cannotCreate(2)
    // before anything is written.
    const std::vector<Case> cases = {
        {"transfer", {"two.bin", std::string(5000, 'x'), 0, 1, dropped}, {}, {Plain(55), failed}},
        {"only the prefix", {"two.bin", "xx", 0, 1, test::Body("BF")}, {}, {Plain(56), failed}},
        {"longer than the largest file",
         {"two.bin", "xx", 0, 1, test::Body("BF" + std::string(9000, 'y'))},
         {},
         {Plain(56), failed}},
        {"prefix", {"two.bin", "xx", 0, 1, test::Body("XYxx")}, {}, {Plain(57), failed}},
        {"folder",
         {"block\\two.bin", "xx"},
         [this] { card.Write("block", "a file"); },
         {cannotCreate(1002), failed}},
        {"file",
         {"dir", "xx"},
         [this] { fs::create_directories(card.Path() / "dir" / "x"); },
         {cannotCreate(2), failed}},
        {"name leaving the card", {"..\\escaped.txt", "xx"}, {}, {cannotCreate(2), failed}},
        {"absolute name", {"\\escaped.txt", "xx"}, {}, {cannotCreate(2), failed}},
        {"drive letter", {"C:\\escaped.txt", "xx"}, {}, {cannotCreate(2), failed}},
        {"the updater itself", {"KORVANE.exe", "xx"}, {}, {cannotCreate(2), failed}},
        {"the updater, as the card would look it up",
         {"korvane.exe.", "xx"},
         {},
         {cannotCreate(2), failed}},
        {"a trailing space", {"Data\\notes.txt ", "xx"}, {}, {cannotCreate(2), failed}},
        {"a staging file's name", {"two.korvane-part", "xx"}, {}, {cannotCreate(2), failed}},
        {"a staging name as a folder",
         {"ver.dat.korvane-part\\x.txt", "xx"},
         {},
         {cannotCreate(2), failed}},
        {"the card's lock file", {"Korvane.lock", "xx"}, {}, {cannotCreate(2), failed}},
        {"the new updater's staging name as a folder",
         {"new_korvane.exe.korvane-part\\x.txt", "xx"},
         {},
         {cannotCreate(2), failed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed each time so one.bin is downloaded anew and "what came before stays" is checked
        // on a fresh copy.
        fs::remove_all(card.Path() / "one.bin");
        dist.files = {{"one.bin", std::string(8000, '1')}, c.second};
        if (c.prepare) {
            c.prepare();
        }
        Run();
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(card.Read("one.bin"), std::string(8000, '1')); // what came before stays
        EXPECT_FALSE(fs::exists(card.Path() / "ver.dat"));
        EXPECT_EQ(dist.GetRequests().back(), "-1");
        // Names meant to leave the card must create nothing either in the card's parent or at the
        // card's root.
        EXPECT_FALSE(fs::exists(card.Path().parent_path() / "escaped.txt"));
        EXPECT_FALSE(fs::exists(card.Path() / "escaped.txt"));
        EXPECT_FALSE(fs::exists(card.Path() / "download.korvane-part"));
        EXPECT_FALSE(fs::exists(card.Path() / "ver.dat.korvane-part"));
        EXPECT_FALSE(fs::exists(card.Path() / "new_korvane.exe.korvane-part"));
    }
}

// The staging path is a non-empty folder for every case, yet transfer, length and prefix failures
// keep their own boxes. Only the folder case (1001) and the plain file case (1) report the
// creation failure.
TEST_F(UpdateRunTest, ACardThatRefusesTheDownloadIsToldAfterTheServerAnswered) {
    // The download's staging file cannot be created; every other failure of the answer is still
    // found first, in the order the answer is judged.
    fs::create_directories(card.Path() / "download.korvane-part" / "blocked");
    ScriptedAnswer dropped = test::Body("BF" + std::string(5000, 'x'));
    dropped.dropAfter = 100;
    struct Case {
        const char* name;
        DistFile file;
        std::vector<Shown> messages;
    };
    const Shown failed = With(62, QMessageBox::Warning);
    const std::vector<Case> cases = {
        {"transfer", {"one.bin", std::string(5000, 'x'), 0, 1, dropped}, {Plain(55), failed}},
        {"length", {"one.bin", "xx", 0, 1, test::Body("BF")}, {Plain(56), failed}},
        {"prefix", {"one.bin", "xx", 0, 1, test::Body("XYxx")}, {Plain(57), failed}},
        {"folder",
         {"block\\one.bin", "xx"},
         {{"Cannot create file (1001)", QMessageBox::NoIcon}, failed}},
        {"the file itself",
         {"one.bin", "xx"},
         {{"Cannot create file (1)", QMessageBox::NoIcon}, failed}},
    };
    // A file named "block" makes block\one.bin's folder impossible to create.
    card.Write("block", "a file");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dist.files = {c.file};
        Run();
        EXPECT_EQ(messages, c.messages);
        // Each case requests index 0, the only file, and then "-1".
        EXPECT_EQ(dist.GetRequests(), (std::vector<std::string>{"0", "-1"}));
        EXPECT_FALSE(fs::exists(card.Path() / "one.bin"));
    }
}

// The downloaded file stays installed while ver.dat is not written, and the run ends with warning
// 62. This holds in batch mode too, which shows boxes on failure.
TEST_F(UpdateRunTest, AVersionFileThatCannotBeWrittenFailsTheRun) {
    // A folder in the way of ver.dat's staging file: the files arrive, the record of them cannot.
    fs::create_directories(card.Path() / "ver.dat.korvane-part" / "blocked");
    dist.files = {{"a.txt", "a"}};
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "interactive");
        fs::remove(card.Path() / "a.txt");
        // A fresh window per pass, so the batch flag and its state start clean.
        window = nullptr;
        Run(batch);
        EXPECT_EQ(messages, std::vector<Shown>{With(62, QMessageBox::Warning)});
        EXPECT_EQ(card.Read("a.txt"), "a");
        EXPECT_FALSE(fs::exists(card.Path() / "ver.dat"));
        EXPECT_FALSE(window->Control(1045)->isVisible()); // the rest of the finish is unchanged
    }
}

TEST_F(UpdateRunTest, ASecondUpdaterOnTheSameCardChangesNothing) {
    // Another updater (here: anyone holding the card's lock file) is running on this card.
    card.Write("download.korvane-part", "the other updater's download");
    card.Write("a.txt", "old a");
    dist.files = {{"a.txt", "new a"}};
    // The test holds the card's lock file through flock. LOCK_NB makes the assertion fail at once
    // instead of waiting if something else already holds it.
    const int other = ::open((card.Path() / "korvane.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    Run();
    // A locked card ends the run with box 82 before any request, leaving the other updater's
    // staging file and a.txt untouched.
    EXPECT_EQ(messages, std::vector<Shown>{Plain(82)});
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(card.Read("download.korvane-part"), "the other updater's download");
    EXPECT_EQ(card.Read("a.txt"), "old a");

    // Once it has ended, the card is free again and the lock file goes with the run.
    ::close(other);
    Run();
    EXPECT_EQ(messages, std::vector<Shown>{With(64, QMessageBox::Information)});
    EXPECT_EQ(card.Read("a.txt"), "new a");
    EXPECT_FALSE(fs::exists(card.Path() / "download.korvane-part"));
    EXPECT_FALSE(fs::exists(card.Path() / "korvane.lock"));
}

// Transfer and length failures end right after the file line, without a byte count. Prefix, folder
// and file failures print " * 2 bytes: Error". A name leaving the card fails before its own
// "Downloading file" line.
TEST_F(UpdateRunTest, TheStatusLinesOfEachDownloadFailure) {
    // Which failures report the answer's length (" * N bytes:") and which end with " Error".
    ScriptedAnswer dropped = test::Body("BF" + std::string(5000, 'x'));
    dropped.dropAfter = 100;
    struct Case {
        const char* name;
        DistFile second;
        QString statusEnd;
    };
    const std::vector<Case> cases = {
        {"transfer", {"two.bin", std::string(5000, 'x'), 0, 1, dropped}, "file: two.bin\n "},
        {"length", {"two.bin", "xx", 0, 1, test::Body("BF")}, "file: two.bin\n "},
        {"prefix",
         {"two.bin", "xx", 0, 1, test::Body("XYxx")},
         "file: two.bin\n  * 2 bytes: Error\n\n"},
        {"folder", {"block\\two.bin", "xx"}, "file: block\\two.bin\n  * 2 bytes: Error\n\n"},
        {"file", {"dir", "xx"}, "file: dir\n  * 2 bytes: Error\n\n"},
        {"name leaving the card",
         {"..\\two.bin", "xx"},
         "file: one.bin\n  * 1 bytes: OK\n\n Error\n\n"},
    };
    card.Write("block", "a file");
    fs::create_directories(card.Path() / "dir" / "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // one.bin is fetched every case, so its "1 bytes: OK" line precedes a rejected name's bare
        // " Error".
        fs::remove(card.Path() / "one.bin");
        dist.files = {{"one.bin", "1"}, c.second};
        Run();
        EXPECT_TRUE(Status().endsWith(c.statusEnd)) << Status().toStdString();
    }
}

// The list announces "abc", but the body "BFxyz" delivers "xyz" of equal length. The card holds
// "xyz", and its ver.dat record keeps the list's fields except a digest equal to MD5 of "xyz".
TEST_F(UpdateRunTest, VersionFileRecordsTheDigestOfWhatWasWritten) {
    // The server delivers other bytes than its list announced (of the same length): ver.dat tells
    // what the card holds, so that a history check compares with the real file.
    DistFile file{"a.txt", "abc"};
    file.download = test::Body("BFxyz");
    dist.files = {file, {"b.txt", "b"}};
    Run();
    EXPECT_EQ(card.Read("a.txt"), "xyz");
    UpdateRecord written = test::Distribution::RecordOf(file);
    written.digest = test::Md5Of("xyz");
    EXPECT_EQ(card.Read("ver.dat"),
              test::VersionFileBytes({written, test::Distribution::RecordOf({"b.txt", "b"})}));
}

// Backslashes become folders in UTF-8 names. The status shows the name with its backslash, label
// 1046 stays empty, and a second run finds all three current.
TEST_F(UpdateRunTest, NonAsciiNamesArriveAtTheirPlacesAndStayCurrent) {
    dist.files = {{"Données\\résumé.txt", "r"}, {"日本語\\ファイル.txt", "f"}, {"ä ö.bin", "a"}};
    Run();
    EXPECT_EQ(messages, std::vector<Shown>{With(64, QMessageBox::Information)});
    EXPECT_EQ(card.Read(fs::path(u8"Données") / u8"résumé.txt"), "r");
    EXPECT_EQ(card.Read(fs::path(u8"日本語") / u8"ファイル.txt"), "f");
    EXPECT_EQ(card.Read(fs::path(u8"ä ö.bin")), "a");
    EXPECT_TRUE(Status().contains(QString::fromUtf8("Downloading file: 日本語\\ファイル.txt\n")))
        << Status().toStdString();
    EXPECT_EQ(window->ControlAs<QLabel>(1046)->text(), "");
    Run();
    EXPECT_EQ(messages, std::vector<Shown>{With(50, QMessageBox::Information)});
    EXPECT_EQ(dist.GetRequests(), std::vector<std::string>{"-1"});
}

// The stylesheet (index 0) arrives before x.bin is cut after 10 bytes. The copies in Reports/a and
// AppData/QVR/Reports are still written, the second one not existing before.
TEST_F(UpdateRunTest, TheStylesheetIsSpreadEvenAfterAFailure) {
    ScriptedAnswer dropped = test::Body("BF" + std::string(5000, 'x'));
    dropped.dropAfter = 10;
    dist.files = {{"Reports\\table.css", "td { color: red }"},
                  {"x.bin", std::string(5000, 'x'), 0, 1, dropped}};
    card.Write("Reports/a/table.css", "old");
    Run();
    EXPECT_EQ(messages, (std::vector<Shown>{Plain(55), With(62, QMessageBox::Warning)}));
    EXPECT_EQ(card.Read("Reports/a/table.css"), "td { color: red }");
    EXPECT_EQ(card.Read("AppData/QVR/Reports/table.css"), "td { color: red }");
}

// A batch run that succeeds shows no box, sends "&batch=1" and asks for relaunch 0, which Window
// passes to the base. An up-to-date batch run does the same.
TEST_F(UpdateRunTest, ABatchRunShowsNothingWhenItSucceeds) {
    dist.files = {{"a.txt", "a"}};
    Run(true);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(card.Read("a.txt"), "a");
    EXPECT_EQ(window->relaunches, std::vector<int>{0});
    EXPECT_TRUE(server.Requests().front().body.find("&batch=1") != std::string::npos);

    window = nullptr;
    Run(true); // up to date
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(window->relaunches, std::vector<int>{0});

    // Content "b" makes the installed "a" stale, and the body "BF" alone fails its length check. A
    // failing batch run still shows boxes 56 and 62.
    dist.files[0].download = test::Body("BF");
    dist.files[0].content = "b"; // stale now, and its download fails
    window = nullptr;
    Run(true);
    EXPECT_EQ(messages, (std::vector<Shown>{Plain(56), With(62, QMessageBox::Warning)}));
}

// The list's updater differs from the running korvane.exe. Only that updater (index 1) is fetched,
// relaunch 2 is requested with no box, and a.txt and b.txt wait.
TEST_F(UpdateRunTest, ANewerUpdaterInTheListIsFetchedAlone) {
    card.Write("korvane.exe", "the running updater");
    card.Write("a.txt", "old a");
    card.Write("Support/updater/korvane.exe", "stale copy");
    const DistFile a{"a.txt", "new a"};
    const DistFile updater{"Support\\updater\\korvane.exe", "the next updater"};
    UpdateRecord installedA = test::Distribution::RecordOf({"a.txt", "old a", 0, 9});
    card.Write("ver.dat", test::VersionFileBytes({installedA}));
    dist.files = {a, updater, {"b.txt", "b"}};
    Run();

    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(window->relaunches, std::vector<int>{2});
    EXPECT_EQ(dist.GetRequests(), (std::vector<std::string>{"1", "-1"}));
    EXPECT_EQ(card.Read("Support/updater/korvane.exe"), "the next updater");
    EXPECT_EQ(card.Read("a.txt"), "old a");
    EXPECT_FALSE(fs::exists(card.Path() / "b.txt"));
    // a.txt keeps its old entry; b.txt, never installed, keeps the list's.
    EXPECT_EQ(card.Read("ver.dat"),
              test::VersionFileBytes({installedA, test::Distribution::RecordOf(updater),
                                      test::Distribution::RecordOf({"b.txt", "b"})}));
    EXPECT_TRUE(Status().contains("Downloading client udate..."));

    // Once the running updater is the list's, its record is an ordinary file.
    card.Write("korvane.exe", "the next updater");
    window->relaunches.clear();
    Run();
    EXPECT_EQ(messages, std::vector<Shown>{With(64, QMessageBox::Information)});
    EXPECT_TRUE(window->relaunches.empty());
    EXPECT_EQ(card.Read("a.txt"), "new a");
}

} // namespace
} // namespace korvane
