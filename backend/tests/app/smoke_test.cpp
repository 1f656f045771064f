#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "common/temp_dir.h"

namespace {

TEST(Program, StartsShowsThePageAnswersThroughTheBridgeAndQuits) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        GTEST_SKIP() << "needs a display (run under xvfb-run)";
    }
    mirevale::testing::TempDir home;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MIREVALE_SMOKE_TEST", "1");
    // Keep the program's own files (config, engine profile, login entry) out of the real home.
    env.insert("HOME", QString::fromStdString(home.path().string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home.path() / "config").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home.path() / "data").string()));
    env.insert("XDG_CACHE_HOME", QString::fromStdString((home.path() / "cache").string()));
    const QString flags = env.value("QTWEBENGINE_CHROMIUM_FLAGS");
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --disable-gpu").trimmed());

    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(MIREVALE_PROGRAM), {"--hidden"});  // ignored: the window still opens
    ASSERT_TRUE(program.waitForStarted(10000)) << program.errorString().toStdString();
    if (!program.waitForFinished(90000)) {
        program.kill();
        program.waitForFinished(5000);
        FAIL() << "the program did not end within 90 s\n"
               << program.readAllStandardOutput().toStdString() << program.readAllStandardError().toStdString();
    }
    const QString out = QString::fromUtf8(program.readAllStandardOutput());
    const std::string diagnostics = out.toStdString() + "\n--- stderr ---\n" +
                                    QString::fromUtf8(program.readAllStandardError()).toStdString();

    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << diagnostics;
    EXPECT_EQ(program.exitCode(), 0) << diagnostics;
    EXPECT_TRUE(out.contains("smoke: loaded ok=true url=app://localhost/index.html\n")) << diagnostics;
    EXPECT_TRUE(out.contains("smoke: window main visible=true size=1200x900 title=Mirevale Printer\n")) << diagnostics;
    // Either the smoke call itself or the page's own first call, answered through the bridge.
    static const QRegularExpression settled(R"(smoke: settled (\S+) ok=(true|false) payload=(.*)\n)");
    auto match = settled.match(out);
    ASSERT_TRUE(match.hasMatch()) << diagnostics;
    if (match.captured(1) == "smoke-1") {
        EXPECT_EQ(match.captured(2), "true");
        EXPECT_EQ(match.captured(3), "\"Hello, smoke! You've been greeted from the backend!\"");
    } else {
        EXPECT_FALSE(match.captured(3).isEmpty());
    }
    EXPECT_FALSE(out.contains("smoke: timed out")) << diagnostics;
}

}  // namespace
