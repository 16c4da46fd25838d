#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(ProcessTest, EscWhileAWorkerRunsEndsTheProgramAtOnce) {
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    probe.setProcessEnvironment(environment);
    probe.start(KORVANE_ESC_PROBE, {});
    ASSERT_TRUE(probe.waitForStarted(5000));
    ASSERT_TRUE(probe.waitForReadyRead(10000));
    QElapsedTimer sinceEscape;
    sinceEscape.start();
    const bool ended = probe.waitForFinished(10000);
    if (!ended) {
        probe.kill();
        probe.waitForFinished();
    }
    ASSERT_TRUE(ended) << "the program hung after Esc";
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAll().toStdString();
    EXPECT_EQ(probe.readAllStandardOutput().trimmed().toStdString(), "escape");
    RecordProperty("ms_from_escape_to_exit", static_cast<int>(sinceEscape.elapsed()));
}

TEST(ProcessTest, TheProgramInBatchModeRunsAndClosesByItself) {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // Nothing on this machine answers there: the run ends with its own message, not a hang.
    environment.insert("KORVANE_SERVER_URL", "http://127.0.0.1:9/");
    program.setProcessEnvironment(environment);
    QTemporaryDir card; // the card's root is the program's current directory
    ASSERT_TRUE(card.isValid());
    program.setWorkingDirectory(card.path());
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
}

} // namespace
