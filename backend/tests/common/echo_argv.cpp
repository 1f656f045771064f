// Writes each argument on a line of its own, so tests can prove that arguments
// reach a child one by one, unsplit and unexpanded.
#include <cstdio>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
}
