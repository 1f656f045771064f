/*
 * Tests process::run. run takes a Command: a program looked up on a PATH, arguments passed as
 * given, environment overrides, stdin as bytes or a source callback, stdout and stderr sinks, a
 * timeout, a cancel flag and capture_output. It returns an Outcome that tells whether the child
 * started and how it ended (exit code or signal, core, timed_out, stopped, cancelled), along with
 * the captured bytes and status_text. Small helpers build sh -c commands. The tests pin exact
 * start-error and status wording, large simultaneous streams, input that is fed or cut short,
 * reaping of every child, descriptors and environment, and runs from plain threads and beside a Qt
 * event loop.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"

namespace mirevale::process {
namespace {

// The whole script is a single argument to sh, so the shell rather than the runner does any
// splitting or expansion inside it.
Command shell_command(const std::string& script) {
    Command c;
    c.program = "sh";
    c.args = {"-c", script};
    return c;
}

// The untimed cases in this document rely on the default timeout of zero.
Outcome shell(const std::string& script, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    Command c = shell_command(script);
    c.timeout = timeout;
    return run(c);
}

// Builds the expected echo output: each argument followed by a newline, so an empty argument shows
// as an empty line.
std::string joined_lines(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += a + "\n";
    return out;
}

TEST(Process, ArgumentsArriveOneByOneUnsplitAndUnexpanded) {
    const std::vector<std::string> args = {
        "plain",
        "with blank",
        "  two  blanks  ",
        "\"double quoted\"",
        "'single quoted'",
        "$HOME",
        "${PATH}",
        "$(id)",
        "`id`",
        ";",
        "a; echo injected",
        "&&",
        "|",
        ">out.txt",
        "*",
        "~",
        "",
        "back\\slash",
        "tab\there",
        "K\xC3\xBC\x63he \xE2\x82\xAC",
        "-d",
        "--",
        "",
    };
    // The arguments mix quotes, variables, command substitutions, separators, redirections, globs,
    // empty strings and option-like words. Getting them back byte for byte shows that no shell
    // stands between run and the program.
    Command c;
    c.program = MIREVALE_ECHO_ARGV;
    c.args = args;
    const Outcome o = run(c);
    // gtest evaluates a streamed message only when the assertion fails, so *o.start_error is read
    // only when started() is false.
    ASSERT_TRUE(o.started()) << *o.start_error;
    EXPECT_TRUE(o.success()) << o.status_text();
    EXPECT_EQ(o.stdout_bytes, joined_lines(args));
    EXPECT_EQ(o.stderr_bytes, "");
}

TEST(Process, StartErrorsUseTheSystemText) {
    testing::TempDir dir;
    const auto not_executable = dir / "not_executable";
    // The shebang script would run, but mode 0644 has no execute bit, so the start fails with
    // "permission denied" rather than "not found".
    testing::write_file(not_executable, "#!/bin/sh\nexit 0\n");
    ::chmod(not_executable.c_str(), 0644);
    const auto bad_format = dir / "bad_format";
    // The file begins like an executable header but holds no valid program, so the start fails
    // with an exec format error.
    testing::write_file(bad_format,
                        "\x7F"
                        "ELF\x01\x02 not a program");
    ::chmod(bad_format.c_str(), 0755);
    struct Case {
        std::string program;
        std::string expected;
    };
    // The wording is the system error text followed by "(os error N)". An empty name fails as not
    // found, and a directory fails as permission denied. A name containing a nul byte is refused
    // before any start, with its own message.
    const Case cases[] = {
        {"mirevale-no-such-program", "No such file or directory (os error 2)"},
        {(dir / "missing").string(), "No such file or directory (os error 2)"},
        {"", "No such file or directory (os error 2)"},
        {not_executable.string(), "Permission denied (os error 13)"},
        {dir.path().string(), "Permission denied (os error 13)"},
        {bad_format.string(), "Exec format error (os error 8)"},
        {std::string("lp\0x", 4), "nul byte found in provided data"},
    };
    for (const auto& c : cases) {
        Command cmd;
        cmd.program = c.program;
        const Outcome o = run(cmd);
        ASSERT_FALSE(o.started()) << c.program;
        EXPECT_EQ(*o.start_error, c.expected) << c.program;
        EXPECT_FALSE(o.success());
    }
    Command nul_arg;
    nul_arg.program = MIREVALE_ECHO_ARGV;
    // A nul byte inside an argument is refused the same way. value_or avoids dereferencing an
    // empty optional if the run did start.
    nul_arg.args = {"ok", std::string("Kit\0chen", 8)};
    EXPECT_EQ(run(nul_arg).start_error.value_or(""), "nul byte found in provided data");
}

TEST(Process, ExitCodesAndSignals) {
    struct Case {
        std::string script;
        bool normal;
        int code_or_signal;
        std::string text;
    };
    // kill ... $$ makes sh signal itself, so the child ends by that signal rather than with an
    // exit code.
    const Case cases[] = {
        {"exit 0", true, 0, "exit status: 0"},
        {"exit 1", true, 1, "exit status: 1"},
        {"exit 3", true, 3, "exit status: 3"},
        {"exit 255", true, 255, "exit status: 255"},
        {"kill -9 $$", false, 9, "signal: 9 (SIGKILL)"},
        {"kill -15 $$", false, 15, "signal: 15 (SIGTERM)"},
        {"kill -INT $$", false, 2, "signal: 2 (SIGINT)"},
    };
    for (const auto& c : cases) {
        const Outcome o = shell(c.script);
        ASSERT_TRUE(o.started()) << *o.start_error;
        EXPECT_EQ(o.exited_normally, c.normal) << c.script;
        // The conditional picks exit_code or signal according to how the row ended, so one column
        // checks whichever field applies.
        EXPECT_EQ(c.normal ? o.exit_code : o.signal, c.code_or_signal) << c.script;
        EXPECT_EQ(o.status_text(), c.text) << c.script;
        EXPECT_EQ(o.success(), c.normal && c.code_or_signal == 0) << c.script;
        EXPECT_FALSE(o.timed_out);
    }
}

TEST(Process, SignalNames) {
    EXPECT_EQ(signal_name(9), "SIGKILL");
    EXPECT_EQ(signal_name(15), "SIGTERM");
    EXPECT_EQ(signal_name(11), "SIGSEGV");
    // Signal 0 and unknown numbers give "". status_text then leaves out the parenthesised name, as
    // with 200 below.
    EXPECT_EQ(signal_name(0), "");
    EXPECT_EQ(signal_name(200), "");
    Outcome unknown;
    unknown.signal = 200;
    EXPECT_EQ(unknown.status_text(), "signal: 200");
}

TEST(Process, StatusTexts) {
    struct Case {
        bool normal;
        int code_or_signal;
        bool core_dumped;
        std::string text;
    };
    const Case cases[] = {
        {true, 0, false, "exit status: 0"},
        {true, 1, false, "exit status: 1"},
        {true, 1, true, "exit status: 1"},  // a core belongs to a signal only
        {false, 9, false, "signal: 9 (SIGKILL)"},
        {false, 11, true, "signal: 11 (SIGSEGV) (core dumped)"},
        {false, 6, true, "signal: 6 (SIGABRT) (core dumped)"},
        {false, 200, true, "signal: 200 (core dumped)"},
    };
    for (const auto& c : cases) {
        Outcome o;
        o.exited_normally = c.normal;
        (c.normal ? o.exit_code : o.signal) = c.code_or_signal;
        o.core_dumped = c.core_dumped;
        EXPECT_EQ(o.status_text(), c.text);
    }
}

TEST(Process, OutputIsCapturedSeparatelyAndUntouched) {
    // Stdout carries \r\n and a 0xFF byte, which are expected back untranslated and apart from
    // stderr. Exit code 2 still comes with the output.
    const Outcome o = shell("printf 'out\\r\\n\\377'; printf 'err\\n' >&2; exit 2");
    EXPECT_EQ(o.stdout_bytes, "out\r\n\xFF");
    EXPECT_EQ(o.stderr_bytes, "err\n");
    EXPECT_EQ(o.status_text(), "exit status: 2");
}

TEST(Process, LargeOutputOnBothChannelsDoesNotDeadlock) {
    // Each channel carries over 1 MiB, more than a pipe buffer holds. If the runner read one pipe
    // to its end first, the child would block on the other. Stdout totals 1048576 + 3 = 1048579
    // bytes.
    const Outcome o = shell("head -c 1048576 /dev/zero; head -c 1048577 /dev/zero >&2; head -c 3 /dev/zero");
    EXPECT_TRUE(o.success()) << o.status_text();
    EXPECT_EQ(o.stdout_bytes.size(), 1048579u);
    EXPECT_EQ(o.stderr_bytes.size(), 1048577u);
}

TEST(Process, StdinIsFedOrEmpty) {
    std::string big(1 << 20, 'x');
    // Every 101st byte is set from its index, so dropped or reordered chunks change the
    // comparison.
    for (std::size_t i = 0; i < big.size(); i += 101) big[i] = static_cast<char>(i & 0xFF);
    Command cat;
    cat.program = "cat";
    cat.stdin_data = big;
    Outcome o = run(cat);
    EXPECT_TRUE(o.success()) << o.status_text();
    EXPECT_EQ(o.stdout_bytes, big);

    // Without stdin_data the child reads end of input at once.
    cat.stdin_data.reset();
    // The 20 s limit makes a child left waiting on an open stdin fail with timed_out instead of
    // hanging the test.
    cat.timeout = std::chrono::seconds(20);
    o = run(cat);
    EXPECT_TRUE(o.success()) << o.status_text();
    EXPECT_EQ(o.stdout_bytes, "");
    EXPECT_FALSE(o.timed_out);

    // A child that ignores its input and exits does not hurt the runner (no SIGPIPE).
    Command t;
    t.program = "true";
    t.stdin_data = big;
    EXPECT_TRUE(run(t).success());
}

TEST(Process, EnvironmentAddsVariablesAndPathFindsStandIns) {
    Command c;
    c.program = "sh";
    c.args = {"-c", "printf '%s|%s' \"$MIREVALE_TEST_VAR\" \"$LC_ALL\""};
    // The value holds a blank, a semicolon and a $, and it reaches the child literally.
    c.env = {{"MIREVALE_TEST_VAR", "a b;$c"}, {"LC_ALL", "C"}};
    EXPECT_EQ(run(c).stdout_bytes, "a b;$c|C");

    // A stand-in program found on the PATH given to the child.
    testing::TempDir dir;
    const auto stand_in = dir / "lpstat";
    testing::write_file(stand_in, "#!/bin/sh\necho \"stand-in $#:$1\"\nexit 4\n");
    ::chmod(stand_in.c_str(), 0755);
    Command s;
    s.program = "lpstat";
    s.args = {"-p", "POS80"};
    // PATH is given only through env, and the program is found there, so the lookup uses the
    // child's environment.
    s.env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
    const Outcome o = run(s);
    ASSERT_TRUE(o.started()) << *o.start_error;
    EXPECT_EQ(o.stdout_bytes, "stand-in 2:-p\n");
    EXPECT_EQ(o.status_text(), "exit status: 4");
}

TEST(Process, TimeoutKillsTheChild) {
    const auto start = std::chrono::steady_clock::now();
    // exec replaces sh with sleep, so the kill at 300 ms reaches the sleeping process itself.
    // "begun", written before the kill, is still returned.
    const Outcome o = shell("echo begun; exec sleep 30", std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(o.started());
    EXPECT_TRUE(o.timed_out);
    EXPECT_FALSE(o.exited_normally);
    EXPECT_EQ(o.status_text(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(o.stdout_bytes, "begun\n");
    // 5 s is far below sleep's 30 s, so passing shows that the child was killed rather than waited
    // for.
    EXPECT_LT(took, std::chrono::seconds(5));

    const Outcome quick = shell("exit 0", std::chrono::seconds(20));
    EXPECT_TRUE(quick.success());
    EXPECT_FALSE(quick.timed_out);
}

// Every child a run started has been reaped: none is left running or a zombie.
void expect_no_child_left() {
    errno = 0;
    // waitpid(-1, WNOHANG) returns -1 with ECHILD only when the process has no children at all. A
    // running child would give 0, and an unreaped one its pid.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Why this machine cannot write a core for a child, or "" when it can.
std::string why_no_core() {
    rlimit core{};
    // A hard limit of 0 cannot be raised by the child's ulimit, so no core can be written.
    if (::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_max == 0) return "the hard RLIMIT_CORE is 0";
    const std::string pattern = testing::read_file("/proc/sys/kernel/core_pattern");
    if (pattern.empty() || pattern == "\n") return "kernel.core_pattern is empty";
    // A core_pattern starting with '|' counts as a reason to leave out the rows that need a core.
    if (pattern[0] == '|') return "kernel.core_pattern hands cores to a program: " + pattern;
    return "";
}

TEST(Process, HowTheChildEndedIsReportedWithTheCore) {
    testing::TempDir dir;
    // Changes into the temporary directory, so a core written in the working directory lands there
    // and is removed with it.
    const std::string in_dir = "cd '" + dir.path().string() + "'; ";
    struct Case {
        std::string script;
        bool needs_core;
        int signal;
        bool core_dumped;
        std::string text;
    };
    const Case cases[] = {
        {"kill -KILL $$", false, 9, false, "signal: 9 (SIGKILL)"},
        {"ulimit -c 0; kill -SEGV $$", false, 11, false, "signal: 11 (SIGSEGV)"},
        {in_dir + "ulimit -c \"$(ulimit -H -c)\"; kill -SEGV $$", true, 11, true,
         "signal: 11 (SIGSEGV) (core dumped)"},
        {in_dir + "ulimit -c \"$(ulimit -H -c)\"; kill -ABRT $$", true, 6, true,
         "signal: 6 (SIGABRT) (core dumped)"},
    };
    // Rows that need a core are skipped where the machine cannot write one; the other rows still
    // run.
    const std::string no_core = why_no_core();
    for (const auto& c : cases) {
        if (c.needs_core && !no_core.empty()) continue;
        const Outcome o = shell(c.script);
        ASSERT_TRUE(o.started()) << *o.start_error;
        EXPECT_FALSE(o.exited_normally) << c.script;
        EXPECT_EQ(o.signal, c.signal) << c.script;
        EXPECT_EQ(o.core_dumped, c.core_dumped) << c.script;
        EXPECT_EQ(o.status_text(), c.text) << c.script;
        EXPECT_FALSE(o.success());
    }
    expect_no_child_left();
    // Skipping after the checks keeps the results of the rows that ran and reports why the others
    // were left out.
    if (!no_core.empty()) GTEST_SKIP() << "rows that need a core were left out: " << no_core;
}

std::string repeated(const std::string& line, std::size_t size) {
    std::string out;
    // The loop can overshoot by up to one line before resize trims it, hence the extra reserve.
    // For example, repeated("out\n", 6) builds "out\nout\n" and cuts it to "out\nou".
    out.reserve(size + line.size());
    while (out.size() < size) out += line;
    out.resize(size);
    return out;
}

TEST(Process, LargeStreamsFlowBothWaysAtOnce) {
    // 8 MiB plus 7 bytes, so the last line is cut short.
    const std::string input = repeated("kitchen ticket 0123456789\n", 8 * 1024 * 1024 + 7);
    struct Case {
        std::string script;
        std::optional<std::string> stdin_data;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        // Several MB on both pipes at the same time.
        {"yes out | head -c 6291456 & yes err | head -c 5242881 >&2; wait", std::nullopt,
         repeated("out\n", 6291456), repeated("err\n", 5242881)},
        // Input far beyond a pipe's buffer, echoed on both pipes while it is fed.
        {"tee /dev/stderr", input, input, input},
        {"wc -c", input, std::to_string(input.size()) + "\n", ""},
        // The child stops reading early: the rest of the input is dropped, no SIGPIPE here.
        {"head -c 10", input, input.substr(0, 10), ""},
    };
    for (const auto& c : cases) {
        Command cmd = shell_command(c.script);
        cmd.stdin_data = c.stdin_data;
        const Outcome o = run(cmd);
        EXPECT_TRUE(o.success()) << c.script << ": " << o.status_text();
        // Comparing with == under EXPECT_TRUE makes a mismatch print only the sizes, not megabytes
        // of text.
        EXPECT_TRUE(o.stdout_bytes == c.out) << c.script << ": " << o.stdout_bytes.size() << " bytes out";
        EXPECT_TRUE(o.stderr_bytes == c.err) << c.script << ": " << o.stderr_bytes.size() << " bytes err";
    }
    expect_no_child_left();
}

// The child leaves a grandchild holding its output pipes and says its pid.
TEST(Process, ARunEndsWithTheChildNotWithOutputAGrandchildHolds) {
    struct Case {
        std::string script;
        std::chrono::milliseconds timeout;
        bool timed_out;
        std::string text;
    };
    // In the first row, sh exits at once while the background sleep still holds stdout open. The
    // run must end at the child's exit, not at the pipe's end of file.
    const Case cases[] = {
        {"sleep 120 & echo $!; exit 0", std::chrono::milliseconds(0), false, "exit status: 0"},
        // Deaf to SIGTERM and waiting for the grandchild: killed at the limit.
        {"trap '' TERM; sleep 120 & echo $!; wait", std::chrono::milliseconds(500), true, "signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const Outcome o = shell(c.script, c.timeout);
        const auto took = std::chrono::steady_clock::now() - start;
        // The output starts with the grandchild's pid, and atoi stops at the newline.
        const pid_t grandchild = static_cast<pid_t>(std::atoi(o.stdout_bytes.c_str()));
        ASSERT_GT(grandchild, 0) << c.script << ": " << o.stdout_bytes;
        ::kill(grandchild, SIGKILL);
        EXPECT_EQ(o.stdout_bytes, std::to_string(grandchild) + "\n") << c.script;
        EXPECT_EQ(o.timed_out, c.timed_out) << c.script;
        EXPECT_EQ(o.status_text(), c.text) << c.script;
        // 60 s is below the grandchild's 120 s, so a run that waited for the pipes to close would
        // fail here.
        EXPECT_LT(took, std::chrono::seconds(60)) << c.script;
    }
    expect_no_child_left();
}

TEST(Process, InputFromASourceAndOutputIntoSinksAsTheyCome) {
    // 3 MB in pieces, through cat, handed back in pieces: nothing collected.
    const std::string piece(256 * 1024, 'x');
    int given = 0;
    std::string out, err;
    Command c = shell_command("cat; printf e >&2");
    // The source returns 12 pieces of 256 KiB (3 MiB in total) and then an empty view, which ends
    // the input. The 13th call is the empty one, hence given == 13.
    c.stdin_source = [&]() -> std::string_view { return given++ < 12 ? std::string_view(piece) : std::string_view(); };
    c.stdout_sink = [&](std::string_view bytes) {
        out.append(bytes);
        // Returning true asks for more output.
        return true;
    };
    c.stderr_sink = [&](std::string_view bytes) {
        err.append(bytes);
        return true;
    };
    const Outcome o = run(c);
    EXPECT_TRUE(o.success()) << o.status_text();
    EXPECT_EQ(given, 13);
    EXPECT_EQ(out.size(), 12 * piece.size());
    EXPECT_EQ(out.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(err, "e");
    // With sinks set, the bytes go only to the sinks, and the Outcome's buffers stay empty.
    EXPECT_TRUE(o.stdout_bytes.empty());
    EXPECT_TRUE(o.stderr_bytes.empty());
    EXPECT_FALSE(o.stopped);
}

TEST(Process, ASinkThatRefusesOrACancelEndsTheChild) {
    // A child that would write for ever: the sink's refusal ends it.
    std::size_t taken = 0;
    Command endless = shell_command("while :; do echo y; done");
    endless.stdout_sink = [&](std::string_view bytes) {
        taken += bytes.size();
        // The sink returns false once 100000 bytes are taken. The run then kills the child with
        // SIGKILL and reports stopped, not cancelled.
        return taken < 100000;
    };
    const Outcome refused = run(endless);
    EXPECT_TRUE(refused.stopped);
    EXPECT_FALSE(refused.cancelled);
    EXPECT_FALSE(refused.exited_normally);
    EXPECT_EQ(refused.signal, SIGKILL);

    // The cancel, raised once the child has its first piece of input (the
    // marker); its input stays open, so only the cancel ends it.
    std::atomic<bool> cancel{false};
    int asked = 0;
    Command waiting = shell_command("cat > /dev/null");
    waiting.cancel = &cancel;
    waiting.stdin_source = [&]() -> std::string_view {
        // The first call hands over a piece normally, and later calls set the cancel flag. Because
        // the source never returns empty, stdin never closes.
        if (++asked > 1) cancel = true;
        return "more";
    };
    const Outcome cancelled = run(waiting);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(cancelled.timed_out);
    EXPECT_FALSE(cancelled.exited_normally);
    EXPECT_EQ(cancelled.signal, SIGKILL);
    EXPECT_TRUE(cancel.load());
}

TEST(Process, ChildGetsOnlyTheStandardDescriptors) {
    // Opened without close-on-exec, as a library might.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    const std::string fd = std::to_string(stray);
    // The stray descriptor's number is tested through /proc/$$/fd in the child. "closed" shows
    // that descriptors beyond the standard three do not reach the child.
    const Outcome o = shell("if [ -e /proc/$$/fd/" + fd + " ]; then echo kept; else echo closed; fi");
    ::close(stray);
    EXPECT_EQ(o.stdout_bytes, "closed\n");
}

TEST(Process, EnvironmentOverridesReplaceInheritedVariables) {
    Command c = shell_command("printf '%s|' \"$HOME\"; env | grep -c '^HOME='");
    // HOME is given twice, and the later value wins. grep -c reports one HOME line, so the
    // override replaces the inherited variable rather than adding a second.
    c.env = {{"HOME", "/first"}, {"HOME", "/kitchen"}};
    EXPECT_EQ(run(c).stdout_bytes, "/kitchen|1\n");
}

TEST(Process, UncapturedOutputGoesToOurOwnStreams) {
    Command c = shell_command("echo to-our-stdout; echo to-our-stderr >&2; exit 3");
    // With capture_output off, the child writes to this process's stdout and stderr. gtest's
    // capture collects them there.
    c.capture_output = false;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Outcome o = run(c);
    const std::string ours_out = ::testing::internal::GetCapturedStdout();
    const std::string ours_err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.status_text(), "exit status: 3");
    EXPECT_EQ(o.stdout_bytes, "");
    EXPECT_EQ(o.stderr_bytes, "");
    EXPECT_EQ(ours_out, "to-our-stdout\n");
    EXPECT_EQ(ours_err, "to-our-stderr\n");
}

// Each round checks the exact echo output and counts failures in a shared atomic, which the
// calling test then checks once.
void run_many(int rounds, std::atomic<int>& failures) {
    for (int i = 0; i < rounds; ++i) {
        Command c;
        c.program = MIREVALE_ECHO_ARGV;
        c.args = {"round", std::to_string(i), "a b"};
        const Outcome o = run(c);
        if (!o.success() || o.stdout_bytes != "round\n" + std::to_string(i) + "\na b\n") ++failures;
    }
}

TEST(Process, ConcurrentRunsFromPlainThreadsWithoutQtApplication) {
    // No QCoreApplication exists here, so run must work without a Qt application.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // 8 threads of 25 runs each put up to 8 children in flight at once, 200 in all.
    for (int t = 0; t < 8; ++t) threads.emplace_back(run_many, 25, std::ref(failures));
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(Process, WorksBesideARunningQtEventLoop) {
    int argc = 1;
    char name[] = "support_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    // Workers run while the main thread sits in the event loop, which also runs
    // a child itself from a timer (as a synchronous command would).
    QTimer::singleShot(0, [&] {
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                run_many(10, failures);
                ++done;
            });
        }
        run_many(5, failures);
    });
    QTimer poll;
    // Polls every 5 ms and quits once all four workers have finished.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done.load() == 4) app.quit();
    });
    poll.start(5);
    // Quitting after 60 s at the latest ends a stuck loop; the done check below then fails.
    QTimer::singleShot(60000, [&] { app.quit(); });
    app.exec();
    // The threads were created inside the timer callback, and they are joined only after the loop
    // returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace mirevale::process
