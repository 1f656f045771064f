// Program start: builds the application and hands control to its event loop.
#pragma once

namespace mirevale {

int run(int argc, char** argv);

}  // namespace mirevale
