// Program entry of dovrelworker.
#include <cstdio>

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    std::fputs("usage: dovrelworker <job directory> <document> <timeout>\n", stderr);
    return 10;
}
