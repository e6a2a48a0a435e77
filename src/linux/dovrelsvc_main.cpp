// Program entry of dovrelsvc: hands the command line to the service layer.
#include <cstdio>

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    std::fputs("usage: dovrelsvc [console|install|uninstall [--purge]|start|status|selftest|rotate-proof-keys]\n", stderr);
    return 1;
}
