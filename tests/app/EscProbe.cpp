// A real korvane start-up whose update worker never ends by itself; the Esc key is pressed while
// it works. The program must end at once with status 0.

#include "app/TavrelApp.h"
#include "app/TavrelDlg.h"
#include "text/UiText.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>

namespace {

std::chrono::steady_clock::time_point g_escape;

void Prepare(korvane::CTavrelDlg& window) {
    using namespace korvane;
    window.m_bAutoStart = true;
    window.SetWorkerEntry([](UpdateJob& job) {
        for (;;) {
            AppendStatus(job, u"working\r\n"); // waits for the window every time
        }
        return 0;
    });
    QTimer::singleShot(300, &window, [&window] {
        std::printf("escape\n");
        std::fflush(stdout);
        g_escape = std::chrono::steady_clock::now();
        QTest::keyClick(&window, Qt::Key_Escape);
    });
}

} // namespace

int main(int argc, char** argv) {
    korvane::ChooseUiLanguageFromSystem();
    QApplication application(argc, argv);
    korvane::CTavrelApp app;
    app.m_onWindowReady = &Prepare;
    (void)app.InitInstance(QCoreApplication::arguments());
    std::printf("the window ended without ending the program\n");
    return 3;
}
