/*
 * Starts the built program as a child process, with a test-only mode in MIREVALE_SMOKE_TEST, and
 * judges it by its exit status and the lines it prints. run_program gives each run a fresh
 * temporary home and XDG folders, turns GPU use off for the engine, and applies the caller's
 * environment changes last. It returns the output, the exit state and a diagnostics text used in
 * failure messages. The tests cover a full start that answers through the bridge and quits,
 * closing versus hiding the window, and a start with no display at all.
 */
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/temp_dir.h"

namespace {

// When the program never starts, exit_code stays -1, crashed stays false, and diagnostics holds
// only the reason.
struct ProgramRun {
    int exit_code = -1;
    bool crashed = false;
    QString out;
    QString err;
    std::string diagnostics;
};

struct EnvChange {
    QString name;
    std::optional<QString> value;  // nullopt: removed
};

// Runs the program with the test-only hook in `mode`; bounded at 90 s.
ProgramRun run_program(const QString& mode, const std::vector<EnvChange>& changes = {}) {
    ProgramRun run;
    // Removed when run_program returns, which is after the child has ended.
    mirevale::testing::TempDir home;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MIREVALE_SMOKE_TEST", mode);
    // Keep the program's own files (config, engine profile, login entry) out of the real home.
    env.insert("HOME", QString::fromStdString(home.path().string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home.path() / "config").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home.path() / "data").string()));
    env.insert("XDG_CACHE_HOME", QString::fromStdString((home.path() / "cache").string()));
    // Added to any flags the caller's environment already has, and trimmed, so an unset value
    // gives just "--disable-gpu" instead of a string that starts with a space.
    const QString flags = env.value("QTWEBENGINE_CHROMIUM_FLAGS");
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --disable-gpu").trimmed());
    // Applied after the defaults, so a change can override or remove any of them, DISPLAY
    // included.
    for (const EnvChange& change : changes) {
        if (change.value) {
            env.insert(change.name, *change.value);
        } else {
            env.remove(change.name);
        }
    }

    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(MIREVALE_PROGRAM), {"--hidden"});  // ignored: the window still opens
    if (!program.waitForStarted(10000)) {
        run.diagnostics = "cannot start: " + program.errorString().toStdString();
        return run;
    }
    // On a timeout the child is killed and given 5 s to be reaped; exitStatus then reports a
    // crash, so crashed turns true.
    if (!program.waitForFinished(90000)) {
        program.kill();
        program.waitForFinished(5000);
        run.diagnostics = "the program did not end within 90 s\n";
    }
    run.out = QString::fromUtf8(program.readAllStandardOutput());
    run.err = QString::fromUtf8(program.readAllStandardError());
    // Both streams are always included, so any failed expectation shows everything the program
    // printed.
    run.diagnostics += run.out.toStdString() + "\n--- stderr ---\n" + run.err.toStdString();
    run.crashed = program.exitStatus() != QProcess::NormalExit;
    run.exit_code = program.exitCode();
    return run;
}

bool have_display() {
    // Either an X11 or a Wayland display counts; a variable that is set but empty counts as
    // absent.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

TEST(Program, StartsShowsThePageAnswersThroughTheBridgeAndQuits) {
    ASSERT_TRUE(have_display()) << "no display (DISPLAY is unset): run under xvfb-run, as scripts/test.sh does";
    const ProgramRun run = run_program("quit");
    const QString& out = run.out;
    const std::string& diagnostics = run.diagnostics;
    EXPECT_FALSE(run.crashed) << diagnostics;
    EXPECT_EQ(run.exit_code, 0) << diagnostics;
    EXPECT_TRUE(out.contains("smoke: loaded ok=true url=app://localhost/index.html\n")) << diagnostics;
    EXPECT_TRUE(out.contains("smoke: window main visible=true size=1200x900 title=Mirevale Printer\n")) << diagnostics;
    EXPECT_TRUE(out.contains("Quit menu item clicked\n")) << diagnostics;
    // Either the smoke call itself or the page's own first call, answered through the bridge.
    static const QRegularExpression settled(R"(smoke: settled (\S+) ok=(true|false) payload=(.*)\n)");
    auto match = settled.match(out);
    ASSERT_TRUE(match.hasMatch()) << diagnostics;
    // smoke-1 is the smoke call itself, whose answer is known in full. Any other id is the page's
    // own call, for which only a non-empty payload is required.
    if (match.captured(1) == "smoke-1") {
        EXPECT_EQ(match.captured(2), "true");
        EXPECT_EQ(match.captured(3), "\"Hello, smoke! You've been greeted from the backend!\"");
    } else {
        EXPECT_FALSE(match.captured(3).isEmpty());
    }
    EXPECT_FALSE(out.contains("smoke: timed out")) << diagnostics;
}

TEST(Program, ClosingTheWindowEndsItHidingDoesNot) {
    ASSERT_TRUE(have_display()) << "no display (DISPLAY is unset): run under xvfb-run, as scripts/test.sh does";
    // Closing the window must end the program with status 0 without going through the Quit menu
    // item.
    const ProgramRun closed = run_program("close");
    EXPECT_FALSE(closed.crashed) << closed.diagnostics;
    EXPECT_EQ(closed.exit_code, 0) << closed.diagnostics;
    EXPECT_FALSE(closed.out.contains("Quit menu item clicked")) << closed.diagnostics;
    EXPECT_FALSE(closed.out.contains("smoke: timed out")) << closed.diagnostics;

    // Hiding leaves the program running, as the 'running after hide' line shows, and it then ends
    // through Quit.
    const ProgramRun hidden = run_program("hide");
    EXPECT_EQ(hidden.exit_code, 0) << hidden.diagnostics;
    EXPECT_TRUE(hidden.out.contains("smoke: running after hide visible=")) << hidden.diagnostics;
    EXPECT_TRUE(hidden.out.contains("Quit menu item clicked\n")) << hidden.diagnostics;
}

TEST(Program, WithoutADisplayEndsWithTheFrameworksError) {
    // No display to connect to: the platform plugin cannot start.
    const std::vector<EnvChange> no_display = {{"DISPLAY", std::nullopt},
                                               {"WAYLAND_DISPLAY", std::nullopt},
                                               {"XDG_SESSION_TYPE", std::nullopt}};
    // QT_QPA_PLATFORM: unset, the default plugin named, a plugin that does not exist.
    const std::vector<std::optional<QString>> platforms = {std::nullopt, "xcb", "no-such-platform"};
    // Each of the three platform settings must end the same way: status 101, nothing on stdout,
    // and on stderr the program's own line followed by the framework's error text.
    for (const auto& platform : platforms) {
        SCOPED_TRACE(platform.value_or("(unset)").toStdString());
        std::vector<EnvChange> changes = no_display;
        changes.push_back({"QT_QPA_PLATFORM", platform});
        const ProgramRun run = run_program("quit", changes);
        EXPECT_FALSE(run.crashed) << run.diagnostics;
        EXPECT_EQ(run.exit_code, 101) << run.diagnostics;
        // Our line, at the start of a line, then the framework's own error.
        const qsizetype at = run.err.indexOf(
            "the application failed to run: This application failed to start because no Qt platform plugin could "
            "be initialized.");
        ASSERT_GE(at, 0) << run.diagnostics;
        // The text must start a line: either stderr begins with it or a newline comes right before
        // it.
        EXPECT_TRUE(at == 0 || run.err[at - 1] == '\n') << run.diagnostics;
        EXPECT_TRUE(run.err.endsWith('\n')) << run.diagnostics;
        EXPECT_TRUE(run.out.isEmpty()) << run.diagnostics;
    }
}

}  // namespace
