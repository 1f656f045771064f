// Program start: builds the application and hands control to its event loop.
#pragma once

#include <string>

namespace mirevale {

// Ends the process with the event loop's exit code once the window, the engine
// and the tray are gone, without waiting for the pools' threads: 0 after the
// tray's `quit` or when the window `main` is closed; 101 when the application
// context or the setup step fails. When the framework cannot start (no display), the process ends with
// 101 at once, after "the application failed to run: " and the framework's
// error on standard error.
int run(int argc, char** argv);

namespace shell {

// The engine's switch list with background throttling turned off, appended to
// what the user already set (their own --disable-features list is kept and
// extended), so the page's 3000 ms poll keeps its pace while the window is hidden.
std::string chromium_flags_without_throttling(const std::string& existing);

// The engine's switch list with the switches of the lean engine (software
// compositing, one zygote, V8 without its optimising tiers) appended unless
// a switch of the same name is already there.
std::string with_lean_engine_switches(const std::string& existing);

}  // namespace shell
}  // namespace mirevale
