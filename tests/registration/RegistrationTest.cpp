// "Change user info", the policy agreement and the registration form, through the real dialogs
// against the in-process test server or korvane-server.

#include "app/TavrelDlg.h"
#include "net/HttpTransfer.h"
#include "net/Settings.h"
#include "platform/DesktopOpen.h"
#include "registration/PolicyFolder.h"
#include "text/UiText.h"

#include "tests/registration/ModalDriver.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

#include <QCheckBox>
#include <QCursor>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::Body;
using test::Box;
using test::ModalDriver;
using test::ScriptedAnswer;
using test::SeenBox;

// The page that passes the marker check: its meta tag holds the marker on one line, and its img
// refers to the logo path that ServePolicy serves beside the page.
constexpr const char* kGoodPage =
    "<html><head>\n<meta name=\"description\" content=\"QX user-reg privacy policy\">\n"
    "</head><body><img src=\"qx-logo/qx-logo_QX_0.6.png\"></body></html>\n";
// The logo body. The viewing test compares the file written into the policy folder with these
// bytes.
constexpr const char* kLogo = "\x89PNG logo";

// Builds an HTML answer with the given HTTP status, so that an error page reaches the client with
// a body it must not take for success.
ScriptedAnswer Status(int status, std::string body) {
    ScriptedAnswer answer = Body(std::move(body));
    answer.status = status;
    answer.contentType = "text/html";
    return answer;
}

// An answer that ends the connection before any byte of it arrives.
ScriptedAnswer Dropped() {
    ScriptedAnswer answer = Body("never sent");
    // Zero bytes go out before the connection is cut, so the client gets no status line at all.
    answer.dropAfter = 0;
    return answer;
}

// An answer that does not come within the stall limit the fixture sets: the request fails
// before any answer arrived.
ScriptedAnswer Silent() {
    ScriptedAnswer answer = Body("too late");
    // 2500 ms is longer than the one-second stallLimit that SetUp installs, so the transfer gives
    // up before the answer is sent.
    answer.delay = std::chrono::milliseconds(2500);
    return answer;
}

// Each test runs with the current folder set to a temporary card folder holding pass.ini, and with
// an owner-only runtime folder for the policy. The test server serves both the scripts and the
// policy, a desktop opener records what is opened, and the stall limit is one second. TearDown
// restores what it can.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the working folder changes, so that TearDown can return to it.
        m_previous = fs::current_path();
        // Written before the chdir below; the main window takes its login from pass.ini in the
        // current folder.
        card.Write("pass.ini", "serial=123456789\r\npass=pw\r\n");
        fs::current_path(card.Path());
        ChooseUiLanguage(1033);
        // Owner-only rights: PrivateTempFolder refuses a runtime folder that others may write to
        // and falls back to the cache folder, and PolicyDir would then be wrong.
        fs::permissions(runtime.Path(), fs::perms::owner_all, fs::perm_options::replace);
        setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
        // Points both the script URL and the policy URL at the in-process server.
        UseServer(server.BaseUrl());
        // Records each file the code asks to open. It returns openerWorks at call time, so a case
        // can make the browser fail.
        SetDesktopOpener([this](const fs::path& file) {
            opened.push_back(file);
            return openerWorks;
        });
        // A genuine policy by default, so that every flow through ViewAndAccept finds a page that
        // enables Accept.
        ServePolicy(Body(kGoodPage), Body(kLogo));
        m_options = DefaultTransferOptions();
        // Only the copy is shortened to one second; the saved m_options are put back in TearDown.
        // Dropped and Silent answers therefore fail within about a second.
        TransferOptions quick = m_options;
        quick.stallLimit = std::chrono::seconds(1);
        SetDefaultTransferOptions(quick);
    }
    void TearDown() override {
        fs::current_path(m_previous);
        // Tests switch to 1041, so each test starts again from 1033.
        ChooseUiLanguage(1033);
        // An empty opener removes the lambda that captures this, before the fixture goes away.
        SetDesktopOpener({});
        unsetenv("XDG_RUNTIME_DIR");
        SetDefaultTransferOptions(m_options);
    }

    // Static, because the korvane-server test also calls it to point both URLs at the harness.
    static void UseServer(const std::string& baseUrl) {
        Settings settings = ActiveSettings();
        settings.serverUrl = baseUrl;
        settings.policyUrl = baseUrl;
        SetActiveSettings(settings);
    }

    // The page sits at /priv-policy/usr-reg/<language>/ and the logo at the relative path named in
    // kGoodPage's img. Each call replaces both answers, so a later call overrides the SetUp
    // default.
    void ServePolicy(ScriptedAnswer page, ScriptedAnswer logo, const std::string& language = "en") {
        const std::string path = "/priv-policy/usr-reg/" + language + "/";
        server.Answer(path, std::move(page));
        server.Answer(path + "qx-logo/qx-logo_QX_0.6.png", std::move(logo));
    }

    // Matches on the exact path against every request the server recorded since its last
    // ClearRequests.
    std::vector<test::ReceivedRequest> RequestsFor(const std::string& path) const {
        std::vector<test::ReceivedRequest> found;
        for (const auto& request : server.Requests()) {
            if (request.path == path) {
                found.push_back(request);
            }
        }
        return found;
    }

    // The folder the policy page and logo are saved in, under the runtime folder that SetUp made
    // owner-only.
    fs::path PolicyDir() const { return runtime.Path() / "VORANEX_Korvane_3.4.0"; }

    test::TestHttpServer server;
    test::TempDir card;
    test::TempDir runtime;
    std::vector<fs::path> opened;
    // Read by the opener at each call; it sets whether a desktop open succeeds.
    bool openerWorks = true;

private:
    fs::path m_previous;
    TransferOptions m_options;
};

// The main window as the user finds it, with the login from pass.ini.
class MainWindow {
public:
    MainWindow() {
        // OnInitDialog runs before show, so the window's controls hold their state before the user
        // sees them.
        window.OnInitDialog();
        window.show();
    }
    // 1002 holds the serial and 1003 the password; 1006 is the checkbox that adds notify=1 to the
    // query.
    void SetLogin(const QString& serial, const QString& password, bool notify) {
        window.ControlAs<QLineEdit>(1002)->setText(serial);
        window.ControlAs<QLineEdit>(1003)->setText(password);
        window.ControlAs<QCheckBox>(1006)->setChecked(notify);
    }
    void ChangeUserInfo() {
        // Button 1007 starts "Change user info" and returns only after the whole flow, modal
        // dialogs included, is over.
        QTest::mouseClick(window.ControlAs<QPushButton>(1007), Qt::LeftButton);
    }
    // The status log; every Change user info case expects it to end at UiText(40).
    QString Status() { return window.ControlAs<QPlainTextEdit>(1001)->toPlainText(); }

    CTavrelDlg window;
};

// Fills the form; ids not named stay as they are.
void Fill(CRegDialog& dialog, const std::map<int, QString>& values) {
    // Keys missing from values keep their text, so a second call can empty a single field of a
    // filled form.
    for (const auto& [id, value] : values) {
        dialog.ControlAs<QLineEdit>(id)->setText(value);
    }
}

// Field 1009 holds one space. The required check accepts it, and it is sent as its own byte
// (fax=2000).
const std::map<int, QString> kFullForm = {
    {1004, "abc"},   {1005, QString::fromUtf16(u"\u3042")},
    {1013, "Shop"},  {1011, "1234567"},
    {1006, "1 Rd"},  {1007, "Town"},
    {1008, "555"},   {1009, " "},
    {1010, "a@b.c"},
};

// The body of kFullForm: hexadecimal UTF-8 and a zero byte per field, in the keys' order.
constexpr const char* kFullFormBody =
    "name=61626300&company=E3818200&distributor=53686F7000&zip=3132333435363700"
    "&address1=3120526400&address2=546F776E00&phone=35353500&fax=2000&email=6140622E6300";

// Presses button 2, the one that cancels the form. The cancel case in
// RunRegistrationDialogShowsOneOutcome shows that it sends nothing.
bool CancelRegistration(CRegDialog& dialog) {
    test::ClickLater(dialog.ControlAs<QPushButton>(2));
    return true;
}

// Each answer from update.php leads to a fixed list of message boxes and registration dialogs.
// Every case ends with the same status text, exactly one query, no download and no register post.
TEST_F(RegistrationTest, ChangeUserInfoActsOnTheUpdateScriptsAnswer) {
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        std::vector<SeenBox> boxes;
        int registrationDialogs = 0;
        bool yes = false;
    };
    // Only the http "Client Update: " form gives Box(70). An https URL, a bare "C1" and a single
    // byte each give Box(42), the same as an unreadable answer.
    const std::vector<Case> cases = {
        {"transfer failure", Dropped(), {Box(41)}},
        {"one byte", Body("L"), {Box(42)}},
        {"client update", Body("Client Update: http://127.0.0.1:1/client/korvane.exe"), {Box(70)}},
        {"C without the prefix", Body("Client Update: https://127.0.0.1/x"), {Box(42)}},
        {"C of two bytes", Body("C1"), {Box(42)}},
        {"wrong login", Body("I1"), {Box(49)}},
        {"file list", Body(std::string("L\0\0\0", 4)), {Box(47, QMessageBox::Critical)}, 1},
        {"registration required", Body("U1"), {Box(47, QMessageBox::Critical)}, 1},
        {"pending, Yes",
         Body("P1"),
         {Box(43, QMessageBox::Question), Box(47, QMessageBox::Critical)},
         1,
         true},
        {"pending, No", Body("P1"), {Box(43, QMessageBox::Question)}},
        {"HTML error page",
         Status(500, "<html><body>Internal Server Error</body></html>"),
         {Box(42, QMessageBox::Warning)}},
    };
    // A fresh window and driver per case, so the boxes of one case do not carry over into the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.Answer("/script/update.php", c.answer);
        server.ClearRequests();
        MainWindow main;
        ModalDriver driver;
        // Queued first, since every case passes the policy agreement before the query is sent.
        driver.ViewAndAccept();
        // Only the pending case that goes on to registration answers Yes to the question box.
        if (c.yes) {
            driver.Answer(QMessageBox::Yes);
        }
        if (c.registrationDialogs > 0) {
            driver.Registration(CancelRegistration);
        }
        main.ChangeUserInfo();
        EXPECT_TRUE(driver.Done());
        EXPECT_EQ(driver.Boxes(), c.boxes);
        EXPECT_EQ(driver.RegistrationDialogs(), c.registrationDialogs);
        EXPECT_EQ(main.Status(), ForDisplay(UiText(40)));
        EXPECT_EQ(RequestsFor("/script/update.php").size(), 1u);
        // The client update URL appears in a box only; it is never fetched.
        EXPECT_TRUE(RequestsFor("/client/korvane.exe").empty());
        EXPECT_TRUE(RequestsFor("/script/register.php").empty());
    }
}

// The query repeats the login exactly as typed. The "&" and "=" in the password go out unescaped,
// and notify=1 appears only when the checkbox is set.
TEST_F(RegistrationTest, TheQuerySendsTheLoginAsTypedWithoutBatch) {
    server.Answer("/script/update.php", Body("I1"));
    for (bool notify : {false, true}) {
        SCOPED_TRACE(notify);
        server.ClearRequests();
        MainWindow main;
        main.SetLogin("123456789", "p&w=1", notify);
        ModalDriver driver;
        driver.ViewAndAccept();
        main.ChangeUserInfo();
        const auto queries = RequestsFor("/script/update.php");
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_EQ(queries[0].body, notify ? "serial=123456789&pwd=p&w=1&notify=1&clientversion=340"
                                          : "serial=123456789&pwd=p&w=1&clientversion=340");
        // The login stays as typed.
        EXPECT_EQ(main.window.ControlAs<QLineEdit>(1003)->text(), "p&w=1");
    }
}

// An empty serial or password stops at Box(39). No policy dialog opens and the server sees no
// request at all.
TEST_F(RegistrationTest, AnEmptyLoginFieldStopsBeforeThePolicy) {
    for (const auto& [serial, password] : {std::pair{"", "pw"}, std::pair{"123456789", ""}}) {
        MainWindow main;
        main.SetLogin(serial, password, true);
        ModalDriver driver;
        main.ChangeUserInfo();
        EXPECT_EQ(driver.Boxes(), std::vector<SeenBox>{Box(39)});
        EXPECT_EQ(driver.PolicyDialogs(), 0);
    }
    EXPECT_TRUE(server.Requests().empty());
}

// Denying the policy (button 2) shows a warning and sends nothing. The progress controls 1008,
// 1009, 1045 and 1046, shown beforehand, are still hidden afterwards.
TEST_F(RegistrationTest, ARefusedPolicySendsNothingButHidesTheProgressControls) {
    MainWindow main;
    for (int id : {1008, 1009, 1045, 1046}) {
        main.window.Control(id)->show();
    }
    ModalDriver driver;
    driver.Policy([](CAgreeDialog& dialog) {
        test::ClickLater(dialog.ControlAs<QPushButton>(2));
        return true;
    });
    main.ChangeUserInfo();
    EXPECT_EQ(driver.Boxes(), std::vector<SeenBox>{Box(45, QMessageBox::Warning)});
    EXPECT_TRUE(server.Requests().empty());
    for (int id : {1008, 1009, 1045, 1046}) {
        EXPECT_TRUE(main.window.Control(id)->isHidden()) << id;
    }
}

// The answer comes one second late. A 20 ms timer that fires during the wait proves the UI thread
// kept running its event loop. About 50 ticks are possible, so more than 10 allows for slow
// timers.
TEST_F(RegistrationTest, TheWindowKeepsPaintingWhileTheServerIsSlow) {
    ScriptedAnswer slow = Body("I1");
    slow.delay = std::chrono::milliseconds(1000);
    server.Answer("/script/update.php", slow);
    MainWindow main;
    int busyTicks = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const QCursor* cursor = QApplication::overrideCursor();
        // A tick counts only while the override cursor is the wait cursor.
        busyTicks += cursor != nullptr && cursor->shape() == Qt::WaitCursor ? 1 : 0;
    });
    watch.start(20);
    ModalDriver driver;
    driver.ViewAndAccept();
    QElapsedTimer clock;
    clock.start();
    main.ChangeUserInfo();
    // Meanwhile the UI thread went on, with the busy cursor.
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_EQ(driver.Boxes(), std::vector<SeenBox>{Box(49)});
    EXPECT_GT(busyTicks, 10);
    // The busy cursor is removed once the flow ends.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Button 1000 starts a worker. When the server answers U1, the registration dialog is still shown,
// and its post reuses the session cookie from the query.
TEST_F(RegistrationTest, AnUpdateRunAsksForRegistrationFromItsWorker) {
    ScriptedAnswer required = Body("U1");
    required.headers = {{"Set-Cookie", "korvane_session=abc; Path=/"}};
    server.Answer("/script/update.php", required);
    server.Answer("/script/register.php", Body(" Done"));
    MainWindow main;
    ModalDriver driver;
    driver.ViewAndAccept().Registration([](CRegDialog& dialog) {
        Fill(dialog, kFullForm);
        test::ClickLater(dialog.ControlAs<QPushButton>(1));
        return true;
    });
    QTest::mouseClick(main.window.ControlAs<QPushButton>(1000), Qt::LeftButton);
    // The flow runs on the worker, so the test waits up to 20 s for it to finish instead of
    // relying on the click returning.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !main.window.IsWorkerRunning(); }, 20000));
    EXPECT_EQ(driver.Boxes(), std::vector<SeenBox>{Box(46, QMessageBox::Information)});
    const auto sent = RequestsFor("/script/register.php");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, std::string(kFullFormBody) + "&lang=en");
    // Only name=value comes back in the Cookie header; the Path attribute is not sent.
    EXPECT_EQ(sent[0].Header("Cookie"), "korvane_session=abc");
    // Joins the finished worker before the window is destroyed.
    main.window.JoinFinishedWorker();
}

// A form dialog over a transfer that has carried a query, as the callers hand it over.
class Form {
public:
    // Sets up the transfer like a real caller: open, the login parameters, then the update URL.
    // Both pointers are set before OnInitDialog. OnOK posts the form over this transfer and writes
    // its code into result.
    explicit Form(const std::string& baseUrl) {
        EXPECT_TRUE(transfer.Open());
        transfer.AppendParam(u"serial=123456789&pwd=pw&clientversion=340");
        transfer.SetUrl(std::string_view(baseUrl + "script/update.php"));
        dialog.m_transfer = &transfer;
        dialog.m_result = &result;
        dialog.OnInitDialog();
    }
    HttpTransfer transfer;
    // 99 is not one of the codes a finished OnOK gives, so a test can see whether OnOK wrote the
    // result.
    RegistrationResult result = 99;
    CRegDialog dialog;
};

// Under 1033 the body ends in &lang=en; under 1041 no lang parameter is added.
TEST_F(RegistrationTest, TheFormIsSentAsHexadecimalUtf8WithItsLanguage) {
    server.Answer("/script/register.php", Body(" Done"));
    for (std::uint16_t language : {1033, 1041}) {
        SCOPED_TRACE(language);
        ChooseUiLanguage(language);
        server.ClearRequests();
        Form form(server.BaseUrl());
        Fill(form.dialog, kFullForm);
        form.dialog.OnOK();
        EXPECT_EQ(form.result, 0);
        EXPECT_EQ(form.dialog.result(), QDialog::Accepted);
        const auto sent = RequestsFor("/script/register.php");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, std::string(kFullFormBody) + (language == 1041 ? "" : "&lang=en"));
    }
}

// Each required field is emptied in turn while the others stay filled. Each time, OnOK shows
// Box(69), keeps the dialog open and posts nothing, which gives eight boxes in all.
TEST_F(RegistrationTest, EveryFieldButThePostalCodeIsRequired) {
    server.Answer("/script/register.php", Body(" Done"));
    Form form(server.BaseUrl());
    ModalDriver driver;
    for (int id : {1004, 1005, 1013, 1006, 1007, 1008, 1009, 1010}) {
        SCOPED_TRACE(id);
        Fill(form.dialog, kFullForm);
        Fill(form.dialog, {{id, ""}});
        form.dialog.OnOK();
        EXPECT_EQ(driver.Boxes().back(), Box(69));
        // Rejected here means OnOK did not accept; the dialog was never executed.
        EXPECT_EQ(form.dialog.result(), QDialog::Rejected); // still open
    }
    EXPECT_EQ(driver.Boxes().size(), 8u);
    EXPECT_TRUE(server.Requests().empty());

    Fill(form.dialog, kFullForm);
    Fill(form.dialog, {{1011, ""}});
    form.dialog.OnOK();
    EXPECT_EQ(form.dialog.result(), QDialog::Accepted);
    const auto sent = RequestsFor("/script/register.php");
    ASSERT_EQ(sent.size(), 1u);
    // An empty postal code still sends its field, holding only the terminating zero byte, "00".
    EXPECT_NE(sent[0].body.find("&zip=00&"), std::string::npos) << sent[0].body;
}

// Only the body " Done", with its leading space, gives 0. A trailing CRLF, a missing space or a
// 403 body give -2, " done" gives -3, and a dropped connection gives -1. The dialog closes as
// accepted in every case.
TEST_F(RegistrationTest, OnlyExactlyDoneIsSuccess) {
    struct Case {
        ScriptedAnswer answer;
        RegistrationResult result;
    };
    for (const Case& c : {Case{Body(" Done"), 0}, Case{Body(" Done\r\n"), -2},
                          Case{Body("Done"), -2}, Case{Body(" done"), -3}, Case{Dropped(), -1},
                          Case{Status(403, "Error: no session"), -2}}) {
        SCOPED_TRACE(c.answer.body);
        server.Answer("/script/register.php", c.answer);
        Form form(server.BaseUrl());
        Fill(form.dialog, kFullForm);
        form.dialog.OnOK();
        EXPECT_EQ(form.result, c.result);
        EXPECT_EQ(form.dialog.result(), QDialog::Accepted);
    }
}

// Success shows Box(46), any other answer Box(44), and a cancel shows Box(47) with nothing posted;
// each run shows exactly one box.
TEST_F(RegistrationTest, RunRegistrationDialogShowsOneOutcome) {
    struct Case {
        const char* answer;
        bool cancel;
        SeenBox box;
    };
    for (const Case& c : {Case{" Done", false, Box(46, QMessageBox::Information)},
                          Case{"Done", false, Box(44, QMessageBox::Warning)},
                          Case{" Done", true, Box(47, QMessageBox::Critical)}}) {
        SCOPED_TRACE(c.answer);
        server.ClearRequests();
        server.Answer("/script/register.php", Body(c.answer));
        // An opened transfer that has carried no query is enough for RunRegistrationDialog.
        HttpTransfer transfer;
        ASSERT_TRUE(transfer.Open());
        ModalDriver driver;
        driver.Registration([&c](CRegDialog& dialog) {
            Fill(dialog, kFullForm);
            test::ClickLater(dialog.ControlAs<QPushButton>(c.cancel ? 2 : 1));
            return true;
        });
        RunRegistrationDialog(nullptr, transfer);
        EXPECT_EQ(driver.Boxes(), std::vector<SeenBox>{c.box});
        EXPECT_EQ(RequestsFor("/script/register.php").size(), c.cancel ? 0u : 1u);
    }
}

// The name field (1004) takes 32 characters and the fax field (1009) takes 20; the 33rd and 21st
// keystrokes are dropped.
TEST_F(RegistrationTest, TheFormTakesNoMoreThanEachFieldsMaximum) {
    Form form(server.BaseUrl());
    form.dialog.show();
    QTest::keyClicks(form.dialog.ControlAs<QLineEdit>(1004), QString(33, 'n'));
    QTest::keyClicks(form.dialog.ControlAs<QLineEdit>(1009), QString(21, '9'));
    EXPECT_EQ(form.dialog.ControlAs<QLineEdit>(1004)->text(), QString(32, 'n'));
    EXPECT_EQ(form.dialog.ControlAs<QLineEdit>(1009)->text(), QString(20, '9'));
    EXPECT_EQ(form.dialog.windowTitle(), "User registration");
    // The label without an id (-1) shows the English postal code caption.
    EXPECT_EQ(form.dialog.ControlAs<QLabel>(-1)->text(), "P.C.");
    form.dialog.hide();
}

// The policy dialog after "View Privacy Policy" with the page and logo the server gives.
TEST_F(RegistrationTest, ViewingThePolicyEnablesAcceptOnlyForTheGenuinePage) {
    struct Case {
        const char* name;
        ScriptedAnswer page;
        ScriptedAnswer logo;
        std::vector<SeenBox> boxes;
        bool accept = false;
        bool opener = true;
    };
    // One box shared by the marker failures and the browser failure.
    const SeenBox failed = Box(77, QMessageBox::Critical);
    const std::vector<Case> cases = {
        {"genuine", Body(kGoodPage), Body(kLogo), {}, true},
        {"logo error page", Body(kGoodPage), Status(404, "<html>no logo</html>"), {}, true},
        {"no marker", Body("<html>portal login</html>"), Body(kLogo), {failed}},
        {"marker split",
         Body("<meta content=\"QX user-reg\nprivacy policy\">"),
         Body(kLogo),
         {failed}},
        {"browser failed", Body(kGoodPage), Body(kLogo), {failed}, false, false},
        {"404", Status(404, "missing"), Body(kLogo), {Box(78, QMessageBox::Critical)}},
        {"301",
         [] {
             // A redirect with a Location header; the check for /elsewhere/ below shows it is
             // never followed.
             ScriptedAnswer moved = Status(301, "moved");
             moved.headers = {{"Location", "/elsewhere/"}};
             return moved;
         }(),
         Body(kLogo),
         {{"HTTP Status Code: 301", QMessageBox::Critical}}},
        {"page failed", Silent(), Body(kLogo), {{"HTTP Status Code: 0", QMessageBox::Critical}}},
        {"both failed", Dropped(), Dropped(), {Box(41, QMessageBox::Critical)}},
        {"empty logo", Body(kGoodPage), Body(""), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServePolicy(c.page, c.logo);
        server.ClearRequests();
        opened.clear();
        // The opener lambda returns this value, so "browser failed" saves a genuine page but still
        // fails.
        openerWorks = c.opener;
        CAgreeDialog dialog;
        dialog.OnInitDialog();
        dialog.show();
        // Accept (1) starts disabled and is enabled only after a genuine page has been viewed.
        EXPECT_FALSE(dialog.Control(1)->isEnabled());
        ModalDriver driver;
        dialog.FetchPrivacyPolicy();
        EXPECT_EQ(driver.Boxes(), c.boxes);
        // An empty logo shows no box but still leaves Accept disabled, unlike a logo 404, which is
        // saved and accepted.
        EXPECT_EQ(dialog.Control(1)->isEnabled(), c.accept);
        EXPECT_TRUE(RequestsFor("/elsewhere/").empty());
        // On success the page is saved as privacy_policy.html, opened once, and the logo body is
        // written at the img's relative path, even when that body is the 404 page.
        if (c.accept) {
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0], PolicyDir() / "privacy_policy.html");
            EXPECT_EQ(runtime.Read(opened[0]), kGoodPage);
            EXPECT_EQ(runtime.Read(PolicyDir() / "qx-logo/qx-logo_QX_0.6.png"), c.logo.body);
            // PolicyFolder reports PolicyDir with a trailing separator.
            EXPECT_EQ(PolicyFolder(), PolicyDir() / "");
        }
        dialog.hide();
    }
}

// Under 1041 the dialog title is UiText(72), and only the jp page is requested.
TEST_F(RegistrationTest, AJapaneseInterfaceReadsTheJapanesePage) {
    ChooseUiLanguage(1041);
    ServePolicy(Body(kGoodPage), Body(kLogo), "jp");
    CAgreeDialog dialog;
    dialog.OnInitDialog();
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf16(UiText(72)));
    dialog.FetchPrivacyPolicy();
    EXPECT_TRUE(dialog.Control(1)->isEnabled());
    EXPECT_EQ(RequestsFor("/priv-policy/usr-reg/jp/").size(), 1u);
    EXPECT_TRUE(RequestsFor("/priv-policy/usr-reg/en/").empty());
}

// Accepting makes AskPolicyAgreement return true and deletes the saved policy folder. Denying
// after a view returns false, leaves the page on disk and shows one box.
TEST_F(RegistrationTest, AcceptDeletesThePolicyFolderAndDenyKeepsIt) {
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept);
        ModalDriver driver;
        if (accept) {
            driver.ViewAndAccept();
        } else {
            driver.Policy([](CAgreeDialog& dialog) {
                test::ClickLater(dialog.ControlAs<QPushButton>(IDC_VIEW_POLICY));
                return true;
            });
            driver.Policy([](CAgreeDialog& dialog) {
                // Returns false until the viewed page has enabled Accept; only then is Deny
                // pressed.
                if (!dialog.Control(1)->isEnabled()) {
                    return false;
                }
                test::ClickLater(dialog.ControlAs<QPushButton>(2));
                return true;
            });
        }
        EXPECT_EQ(AskPolicyAgreement(nullptr), accept);
        EXPECT_EQ(fs::exists(PolicyDir() / "privacy_policy.html"), !accept);
        EXPECT_EQ(fs::exists(PolicyDir()), !accept);
        EXPECT_EQ(driver.Boxes().size(), accept ? 0u : 1u);
    }
}

// The policy folder is written and deleted without following symbolic links, whether the link is
// the folder itself or sits inside it.
TEST_F(RegistrationTest, SymbolicLinksAreNeitherFollowedNorDeletedThrough) {
    test::TempDir outside;
    outside.Write("keep.txt", "other user's file");

    // A link in the place of the policy folder: nothing is written through it.
    fs::create_directory_symlink(outside.Path(), PolicyDir());
    {
        CAgreeDialog dialog;
        dialog.OnInitDialog();
        dialog.FetchPrivacyPolicy();
        EXPECT_FALSE(dialog.Control(1)->isEnabled());
    }
    EXPECT_FALSE(fs::exists(outside.Path() / "privacy_policy.html"));
    // DeleteFolderTree refuses a link in place of the folder and returns false; the link and its
    // target both stay.
    EXPECT_FALSE(DeleteFolderTree(PolicyDir() / ""));
    EXPECT_TRUE(fs::is_symlink(PolicyDir()));
    EXPECT_EQ(outside.Read("keep.txt"), "other user's file");
    // Removes only the link; the outside folder keeps its file.
    fs::remove(PolicyDir());

    // Links inside the folder: the page replaces its link, Accept removes the links only.
    fs::create_directories(PolicyDir() / "qx-logo");
    // The page is written in place of this link, so keep.txt keeps its content.
    fs::create_symlink(outside.Path() / "keep.txt", PolicyDir() / "privacy_policy.html");
    // Accept removes this folder link together with the policy folder, but not the outside folder
    // it points to.
    fs::create_directory_symlink(outside.Path(), PolicyDir() / "qx-logo" / "linked-folder");
    ModalDriver driver;
    driver.ViewAndAccept();
    EXPECT_TRUE(AskPolicyAgreement(nullptr));
    EXPECT_FALSE(fs::exists(PolicyDir()));
    EXPECT_EQ(outside.Read("keep.txt"), "other user's file");
    EXPECT_TRUE(fs::exists(outside.Path() / "keep.txt"));
}

// The marker, 36 bytes long, must lie within one line and within one 8191-byte read. After 8180
// bytes it would end at byte 8216 and is not found; after 8000 it ends at 8036 and is found. After
// exactly 8191 bytes the second part starts with it.
TEST(PolicyFolderTest, TheMarkerIsSearchedLineByLineInPartsOf8191Bytes) {
    const std::string marker = "content=\"QX user-reg privacy policy\"";
    struct Case {
        std::string content;
        bool found;
    };
    const std::vector<Case> cases = {
        {"<html>\n" + marker + "\n</html>", true},
        {"content=\"QX user-reg\r\nprivacy policy\"", false},
        {std::string(8000, 'x') + marker, true},        // within the first part
        {std::string(8180, 'x') + marker, false},       // across the end of the first part
        {std::string(8191, 'x') + marker + "\n", true}, // the second part starts with it
        {"", false},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.size());
        EXPECT_EQ(HasPolicyMarker(dir.Write("page.html", c.content)), c.found);
    }
    // A missing file counts as no marker.
    EXPECT_FALSE(HasPolicyMarker(dir.Path() / "missing.html"));
}

// XDG_RUNTIME_DIR is used only while it is owner-only. Otherwise, or when it is unset,
// $XDG_CACHE_HOME/korvane is used, created with owner-only rights.
TEST(PolicyFolderTest, ThePrivateFolderIsTheUsersOwn) {
    test::TempDir dir;
    const fs::path runtime = dir.Path() / "runtime";
    fs::create_directory(runtime);
    setenv("XDG_CACHE_HOME", (dir.Path() / "cache").c_str(), 1);

    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(PrivateTempFolder(), runtime);

    // A runtime folder others may write to is not used; the cache folder is made private.
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_write,
                    fs::perm_options::replace);
    EXPECT_EQ(PrivateTempFolder(), dir.Path() / "cache" / "korvane");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(PrivateTempFolder(), dir.Path() / "cache" / "korvane");
    EXPECT_EQ(fs::status(dir.Path() / "cache" / "korvane").permissions(), fs::perms::owner_all);
    unsetenv("XDG_CACHE_HOME");
}

// The whole flow against korvane-server: the registration reaches the device of the query.
TEST_F(RegistrationTest, TheServerStoresTheRegistrationForTheQueriedDevice) {
    server::test::ServerHarness harness;
    harness.Start();
    // A second device checks that the registration goes to the queried serial only.
    harness.AddDevice("123456789", "pw", server::DeviceState::Unregistered);
    harness.AddDevice("987654321", "other", server::DeviceState::Unregistered);
    // From here on, both the query and the policy requests go to the harness server.
    UseServer(harness.server->BaseUrl());

    MainWindow main;
    ModalDriver driver;
    driver.ViewAndAccept().Registration([](CRegDialog& dialog) {
        Fill(dialog, kFullForm);
        test::ClickLater(dialog.ControlAs<QPushButton>(1));
        return true;
    });
    main.ChangeUserInfo();
    EXPECT_EQ(driver.Boxes(), std::vector<SeenBox>{Box(46, QMessageBox::Information)});

    const auto stored = harness.database->Registrations("123456789");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].form.fields[0], "abc");
    EXPECT_EQ(stored[0].form.fields[1], "\xE3\x81\x82");
    EXPECT_EQ(stored[0].form.language, "en");
    // A stored registration moves the device from Unregistered to Pending.
    EXPECT_EQ(harness.database->FindDevice("123456789")->state, server::DeviceState::Pending);
    EXPECT_TRUE(harness.database->Registrations("987654321").empty());
}

} // namespace
} // namespace korvane
