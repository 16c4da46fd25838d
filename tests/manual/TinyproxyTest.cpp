// A real proxy (tinyproxy, started here on 127.0.0.1) between the updater and the server: the
// update run's two transfers and the manual download's two go through the proxy discovery found;
// a transfer that was given no proxy goes direct even with http_proxy naming one.

#include "app/TavrelDlg.h"
#include "net/HttpTransfer.h"
#include "net/ProxyDiscovery.h"
#include "net/Settings.h"
#include "platform/DesktopOpen.h"
#include "text/UiText.h"

#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace korvane {
namespace {

namespace fs = std::filesystem;

bool Accepts(int port) {
    const int fd = test::ConnectLoopback(port);
    if (fd >= 0) {
        ::close(fd);
    }
    return fd >= 0;
}

// tinyproxy in the foreground with a configuration of our own; stopped with the object.
class Tinyproxy {
public:
    explicit Tinyproxy(const fs::path& folder) {
        // A port found free may be taken by another test's server before tinyproxy binds it;
        // tinyproxy then ends at once, and answers on the port are that server's: such a start
        // is tried again on another port.
        for (int attempt = 0; attempt < 5 && !Start(folder); ++attempt) {
        }
    }
    ~Tinyproxy() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    bool Running() const {
        return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0 && Accepts(port);
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port); }

    int port = 0;

private:
    bool Start(const fs::path& folder) {
        port = test::FreePort();
        const fs::path config = folder / "tinyproxy.conf";
        std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                              << "LogFile \"" << (folder / "tinyproxy.log").string() << "\"\n"
                              << "LogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n"
                              << "ViaProxyName \"korvane-test-proxy\"\n";
        const std::string configText = config.string();
        char* argv[] = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"),
                        const_cast<char*>("-c"), const_cast<char*>(configText.c_str()), nullptr};
        if (::posix_spawnp(&m_pid, "tinyproxy", nullptr, nullptr, argv, environ) != 0) {
            m_pid = -1;
            return true; // nothing to try again: Running() says so
        }
        for (int i = 0; i < 500 && !Accepts(port); ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) != 0) {
                m_pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Still running a moment after its port answered: the port is its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::waitpid(m_pid, nullptr, WNOHANG) != 0) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    pid_t m_pid = -1;
};

// The user's own settings name the proxy; nothing else answers.
class UserProxy : public ProxySources {
public:
    explicit UserProxy(std::u16string proxy) : m_proxy(std::move(proxy)) {}
    std::optional<UserProxySettings> UserSettings() override {
        UserProxySettings user;
        user.proxy = m_proxy;
        return user;
    }
    std::u16string AutoConfigProxy(bool, std::u16string_view, std::string_view) override {
        return {};
    }
    std::u16string DefaultProxy(std::string_view) override { return {}; }
    std::u16string StoredProxy() override { return {}; }

private:
    std::u16string m_proxy;
};

// The window, noting the relaunch requests instead of starting a new updater.
class Window : public CTavrelDlg {
public:
    void OnUpdaterRelaunch(int wparam) override { relaunches.push_back(wparam); }
    std::vector<int> relaunches;
};

bool CameThroughProxy(const test::ReceivedRequest& request) {
    return request.Header("Via").find("korvane-test-proxy") != std::string::npos;
}

TEST(Tinyproxy, TheRunAndTheManualGoThroughTheDiscoveredProxyAndNothingElseDoes) {
    test::TempDir folder;
    test::TempDir card;
    Tinyproxy proxy(folder.Path());
    ASSERT_TRUE(proxy.Running()) << "tinyproxy did not start";
    const std::u16string proxyText(proxy.HostPort().begin(), proxy.HostPort().end());
    SetProxySources(std::make_shared<UserProxy>(proxyText));

    test::TestHttpServer server;
    const std::string base = server.BaseUrl();
    server.Answer("/script/update.php", test::Body("Client Update: " + base + "dl/korvane.exe"));
    server.Answer("/dl/korvane.exe", test::Body("MZ new updater"));
    server.Answer("/script/manual.php", test::Body("PDF AT: " + base + "docs/manual.pdf"));
    server.Answer("/docs/manual.pdf", test::Body("%PDF-1.4 manual"));
    server.Answer("/priv-policy/usr-reg/en/", test::Body("policy"));

    const fs::path previous = fs::current_path();
    fs::current_path(card.Path());
    ChooseUiLanguage(1033);
    ResetChannel();
    Settings settings;
    settings.serverUrl = base;
    SetActiveSettings(settings);
    card.Write("pass.ini", "serial=123456789\r\npass=pw\r\n");
    std::vector<fs::path> opened;
    SetDesktopOpener([&opened](const fs::path& file) {
        opened.push_back(file);
        return true;
    });
    std::vector<QString> messages;
    QPointer<QFileDialog> answered;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* dialog = qobject_cast<QFileDialog*>(modal);
            dialog && dialog->isVisible() && dialog != answered) {
            answered = dialog;
            dialog->selectFile(QString::fromStdString((card.Path() / "manual.pdf").string()));
            // Later, not inside this timer slot: accepting may ask whether to replace the file,
            // and that question must find this timer free to answer it.
            QTimer::singleShot(0, dialog, [dialog] { static_cast<QDialog*>(dialog)->accept(); });
        } else if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->isVisible()) {
            messages.push_back(box->text());
            box->button(QMessageBox::Ok)->click();
        }
    });
    answerer.start(5);

    {
        Window window;
        window.OnInitDialog();
        window.show();
        const auto finished = [&window] {
            return !window.IsWorkerRunning() && window.Control(1010)->isEnabled();
        };
        window.OnStartUpdate();
        ASSERT_TRUE(QTest::qWaitFor(finished, 30000));
        EXPECT_EQ(window.relaunches, std::vector<int>{1});
        EXPECT_EQ(card.Read("new_korvane.exe"), "MZ new updater");

        window.OnDownloadManual();
        ASSERT_TRUE(QTest::qWaitFor(finished, 30000));
        EXPECT_EQ(card.Read("manual.pdf"), "%PDF-1.4 manual");
        EXPECT_EQ(opened.size(), 1u);
    }
    EXPECT_TRUE(messages.empty());
    answerer.stop();

    const auto requests = server.Requests();
    std::vector<std::string> paths;
    for (const auto& request : requests) {
        paths.push_back(request.path);
        EXPECT_TRUE(CameThroughProxy(request)) << request.path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/script/update.php", "/dl/korvane.exe",
                                               "/script/manual.php", "/docs/manual.pdf"}));

    // A transfer no proxy was set on (the policy download's) goes direct, even with the
    // environment naming the proxy.
    server.ClearRequests();
    const char* previousEnv = std::getenv("http_proxy");
    const std::optional<std::string> saved =
        previousEnv ? std::optional<std::string>(previousEnv) : std::nullopt;
    ::setenv("http_proxy", proxy.HostPort().c_str(), 1);
    {
        HttpTransfer policy;
        ASSERT_TRUE(policy.Open());
        policy.SetUrl(base + "priv-policy/usr-reg/en/");
        EXPECT_EQ(policy.Perform(), 0);
        EXPECT_EQ(policy.Response().text(), "policy");
    }
    if (saved) {
        ::setenv("http_proxy", saved->c_str(), 1);
    } else {
        ::unsetenv("http_proxy");
    }
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_FALSE(server.Requests()[0].HasHeader("Via"));

    SetProxySources(nullptr);
    SetDesktopOpener({});
    fs::current_path(previous);
}

} // namespace
} // namespace korvane
