// TEST ONLY. With MIREVALE_SMOKE_TEST set in the environment, the program
// reports on standard output that `main` shows the packaged page, makes one
// call through the bridge (or watches the page's own first call), prints its
// answer and quits through the tray's `quit`. With "cue:FILE" it does none of
// that: it waits until FILE exists and then, by the word in it, quits through
// the tray's `quit` ("quit") or closes the window ("close"), so that a test
// can end the program at a moment of its choosing. Without the variable
// nothing here does anything.
#pragma once

class QWebEngineView;
class QWebEnginePage;

namespace mirevale::shell {

class Bridge;

void install_smoke_hook_if_requested(QWebEngineView& view, QWebEnginePage& page, Bridge& bridge);

}  // namespace mirevale::shell
