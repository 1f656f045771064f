#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <string>
#include <string_view>

#include "support/os_error.h"
#include "support/process.h"
#include "support/process_platform.h"

namespace mirevale::process {
namespace {

struct SignalEntry {
    int number;
    const char* name;
};

// The names Rust's ExitStatus shows, for the signals this platform defines.
constexpr SignalEntry kSignals[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
    {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
    {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
    {SIGSYS, "SIGSYS"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGEMT
    {SIGEMT, "SIGEMT"},
#endif
#ifdef SIGINFO
    {SIGINFO, "SIGINFO"},
#endif
};

// 0 when `file` can be executed, else the errno execve would give.
int exec_error(const std::string& file) {
    if (::access(file.c_str(), X_OK) != 0) return errno;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EACCES;
    return 0;
}

}  // namespace

std::string signal_name(int signal) {
    for (const auto& e : kSignals) {
        if (e.number == signal) return e.name;
    }
    return "";
}

namespace detail {

// The lookup of execvp: PATH entries in order, an empty entry meaning the
// current folder; a candidate that exists but cannot be run is skipped, and
// "Permission denied" is reported only when no entry had a runnable file.
std::optional<std::string> own_path_variable() {
    if (const char* p = std::getenv("PATH")) return std::string(p);
    return std::nullopt;
}

Result<std::string> resolve_program(const std::string& program, const std::optional<std::string>& path_variable) {
    if (program.empty()) return make_error(os_error_text(ENOENT));
    if (program.find('/') != std::string::npos) {
        if (const int err = exec_error(program)) return make_error(os_error_text(err));
        return program;
    }
    const std::string path = path_variable.value_or("/bin:/usr/bin");
    bool denied = false;
    std::string_view rest = path;
    while (true) {
        const std::size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        const int err = exec_error(candidate);
        if (err == 0) return candidate;
        if (err == EACCES) denied = true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return make_error(os_error_text(denied ? EACCES : ENOENT));
}

}  // namespace detail
}  // namespace mirevale::process
