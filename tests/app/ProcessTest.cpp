/*
 * Runs built programs as child processes on Qt's offscreen platform. The first is the program at
 * KORVANE_ESC_PROBE, which presses Esc while its worker never ends and must exit with status 0.
 * The second is the real program in batch mode, pointed at a local TestHttpServer; it must finish
 * by itself after exactly two requests.
 */
#include "tests/support/TestHttpServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(ProcessTest, EscWhileAWorkerRunsEndsTheProgramAtOnce) {
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Offscreen lets the window be created with no display attached.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    probe.setProcessEnvironment(environment);
    probe.start(KORVANE_ESC_PROBE, {});
    ASSERT_TRUE(probe.waitForStarted(5000));
    // The probe prints escape just before pressing Esc, so the timing starts at that point.
    ASSERT_TRUE(probe.waitForReadyRead(10000));
    QElapsedTimer sinceEscape;
    sinceEscape.start();
    const bool ended = probe.waitForFinished(10000);
    // A hung child is killed so it does not outlive the test.
    if (!ended) {
        probe.kill();
        probe.waitForFinished();
    }
    ASSERT_TRUE(ended) << "the program hung after Esc";
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAll().toStdString();
    // Only escape was printed, so the probe never reached the line it prints when the window ends
    // without ending the program.
    EXPECT_EQ(probe.readAllStandardOutput().trimmed().toStdString(), "escape");
    // Records the time from Esc to exit in the test report.
    RecordProperty("ms_from_escape_to_exit", static_cast<int>(sinceEscape.elapsed()));
}

// A file list of one record: "a.txt", 1 byte, the MD5 of "a".
std::string ListOfOneFile() {
    // A 4-byte header followed by one 284-byte record: the name at offset 0, the size byte at 251
    // and the 16 digest bytes at 268.
    std::string answer("L\0\0\x01", 4);
    std::string record(284, '\0');
    record.replace(0, 5, "a.txt");
    record[251] = 1; // size, most significant byte first
    const unsigned char digest[16] = {0x0c, 0xc1, 0x75, 0xb9, 0xc0, 0xf1, 0xb6, 0xa8,
                                      0x31, 0xc3, 0x99, 0xe2, 0x69, 0x77, 0x26, 0x61};
    record.replace(268, 16, reinterpret_cast<const char*>(digest), 16);
    return answer + record;
}

TEST(ProcessTest, TheProgramInBatchModeRunsAndClosesByItself) {
    korvane::test::TestHttpServer server;
    // The list lists a.txt, and get.php answers with an empty body.
    server.Answer("/script/update.php", korvane::test::Body(ListOfOneFile()));
    server.Answer("/script/get.php", korvane::test::Body(""));
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // Points the program at the local server instead of its usual address.
    environment.insert("KORVANE_SERVER_URL", QString::fromStdString(server.BaseUrl()));
    program.setProcessEnvironment(environment);
    QTemporaryDir card; // the card's root is the program's current directory
    ASSERT_TRUE(card.isValid());
    QFile pass(card.filePath("pass.ini"));
    ASSERT_TRUE(pass.open(QIODevice::WriteOnly));
    pass.write("serial=123456789\r\npass=pw\r\n");
    pass.close();
    QFile current(card.filePath("a.txt"));
    ASSERT_TRUE(current.open(QIODevice::WriteOnly));
    current.write("a");
    current.close();
    program.setWorkingDirectory(card.path());
    // /b runs the program in batch mode, so it starts and closes without input.
    program.start(KORVANE_PROGRAM, {"/b"});
    ASSERT_TRUE(program.waitForStarted(5000));
    const bool ended = program.waitForFinished(30000);
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    ASSERT_TRUE(ended) << "a batch run did not close the window";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    // It asked the server, found the card current and closed the run.
    const auto requests = server.Requests();
    // The first request carries batch=1; the second sends f=-1 once a.txt matches the listed size
    // and digest.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("&batch=1"), std::string::npos);
    EXPECT_EQ(requests[1].body, "f=-1");
}

} // namespace
