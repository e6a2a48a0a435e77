// chart_profile FOLDER: writes the LibreOffice profile every worker gets (lo_profile_write,
// no font substitutions) into FOLDER, for the tests that run dovrelworker by themselves
// with the product's own settings.
#include <cstdio>
#include <cstring>

#include "common/lo_profile.h"

int main(int argc, char **argv) {
    if (argc != 2 || std::strlen(argv[1]) == 0 || std::strlen(argv[1]) > 4096) {
        std::fprintf(stderr, "usage: chart_profile FOLDER\n");
        return 2;
    }
    dsc folder = dsc_static(argv[1], static_cast<u16>(std::strlen(argv[1])));
    return lo_profile_write(&folder, DSC("")) ? 0 : 1;
}
