#include "shell/run.h"

#include <QApplication>

namespace mirevale {

int run(int argc, char** argv) {
    QApplication app(argc, argv);
    return 0;
}

}  // namespace mirevale
