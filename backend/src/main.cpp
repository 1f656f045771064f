/*
 * Entry point that returns whatever mirevale::run makes of the arguments.
 */
#include "shell/run.h"

int main(int argc, char** argv) { return mirevale::run(argc, argv); }
