// Program entry of dovrelsvc: hands the command line to the service layer, which owns the
// command table (linux/service.cpp).
#include "linux/service.h"

int main(int argc, char **argv) {
    return service_main(argc, argv);
}
