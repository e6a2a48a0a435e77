// The worker's first acts, before anything else of it runs (a constructor, so not even the
// runtime's own start-up comes first):
// - it seals its sandbox (linux/sandbox_seal.h); a seal that cannot be set ends it with
//   WORKER_EXIT_ARGS, as any set-up step that fails;
// - started as "dovrelworker lodir profile network-probe:PORT out" by the service's check
//   of the workers' network block, it is that probe and nothing else: it writes into out
//   the network interfaces it sees ("interfaces lo") and whether a TCP connect to
//   127.0.0.1:PORT, the service's own port outside its sandbox, got through ("connect
//   DONE") or not ("connect blocked" and errno), and exits.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/wjob.h"
#include "linux/sandbox_seal.h"

namespace {

constexpr char PROBE[] = "network-probe:";

[[noreturn]] void network_probe(const char *port_text, const char *out_path) {
    FILE *out = std::fopen(out_path, "w");
    if (out == nullptr)
        _exit(WORKER_EXIT_ARGS);
    std::fputs("interfaces", out);
    struct if_nameindex *names = if_nameindex();
    for (struct if_nameindex *i = names; i != nullptr && i->if_index != 0; i++)
        std::fprintf(out, " %s", i->if_name);
    if (names != nullptr)
        if_freenameindex(names);
    std::fputs("\n", out);
    int port = std::atoi(port_text);
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int r = s < 0 ? -1 : connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    if (r == 0)
        std::fputs("connect DONE\n", out);
    else
        std::fprintf(out, "connect blocked %d\n", errno);
    std::fclose(out);
    _exit(0);
}

__attribute__((constructor(101))) void seal_first(int argc, char **argv, char **) {
    if (!sandbox_seal())
        _exit(WORKER_EXIT_ARGS);
    if (argc == 5 && std::strncmp(argv[3], PROBE, sizeof PROBE - 1) == 0)
        network_probe(argv[3] + sizeof PROBE - 1, argv[4]);
}

} // namespace
