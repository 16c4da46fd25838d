/*
 * Checks which arguments set the two start-up counters of CCustomCommandLineInfo: a lone lowercase
 * e or b, bare or after one slash or dash, sets its counter to 1; uppercase letters, longer words,
 * doubled prefixes and paths leave both at 0.
 */
#include "app/TavrelApp.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(CommandLineTest, OnlyBAndEExactlyCount) {
    struct Case {
        QStringList arguments;
        int afterSwap;
        int batch;
    };
    const std::vector<Case> cases = {
        {{}, 0, 0},
        {{"e"}, 1, 0},
        {{"/e"}, 1, 0},
        {{"-e"}, 1, 0},
        {{"b"}, 0, 1},
        {{"/b"}, 0, 1},
        {{"-b"}, 0, 1},
        {{"b", "e"}, 1, 1},
        {{"e", "/b"}, 1, 1},
        {{"E"}, 0, 0},
        {{"/E"}, 0, 0},
        {{"eb"}, 0, 0},
        {{"begin"}, 0, 0},
        {{"exit"}, 0, 0},
        {{"--e"}, 0, 0},
        {{"//b"}, 0, 0},
        {{""}, 0, 0},
        {{"/"}, 0, 0},
        {{"card/report.txt"}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        CCustomCommandLineInfo info;
        // The program name goes first, as in a real argument list, so each case holds only the
        // arguments after it.
        info.ParseCommandLine(QStringList{"korvane"} + c.arguments);
        EXPECT_EQ(info.m_bAfterSwap, c.afterSwap);
        EXPECT_EQ(info.m_bBatch, c.batch);
    }
}

} // namespace
} // namespace korvane
