// The tests' kit: the few helpers that every area's tests need and that used to be
// written again in each file. Descriptors (and buffers' contents) as std::string and back, whole
// files read and written, private temporary folders, and free ports of 127.0.0.1. Header only, so
// that the runtime's tests (linked with the runtime alone), the service's tests and the test tools
// all take it as it is.
//
// A kit_view() of a std::string borrows its bytes: the descriptor lives no longer than the
// string, which is why a view of a temporary does not compile. Folders live under /tmp as
// "dovrel-<area>-XXXXXX"; kit_temp_dir removes its folder when it goes, without following
// links out of it. Ports come from the kernel (bind to port 0) and are only free until
// someone else takes them: a test that can keep the listening socket uses
// kit_listen_loopback instead of kit_free_port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "common/cond.h"
#include "common/dsc.h"
#include "common/str.h"
#include "common/types.h"
#include "common/vm.h"

inline std::string kit_text(const dsc &d) {
    return std::string(d.pointer ? d.pointer : "", d.length);
}

inline std::string kit_text(const dsc *d) {
    return kit_text(*d);
}

// A buffer's content (its 64-bit descriptor).
inline std::string kit_text(const dsc64 &d) {
    return std::string(d.pointer ? d.pointer : "", d.length);
}

// A static descriptor of the string's bytes (empty when longer than a descriptor holds).
inline dsc kit_view(const std::string &s) {
    dsc d;
    dsc_make(&d, s.data(), s.size());
    return d;
}

dsc kit_view(std::string &&) = delete; // the view would outlive the temporary

// A literal's bytes live as long as the program.
inline dsc kit_view(const char *s) {
    dsc d;
    dsc_cstr(&d, s);
    return d;
}

// The whole file; "" when it cannot be read.
inline std::string kit_read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Writes the file anew; mode, when given, is set afterwards (the umask does not apply).
inline void kit_write_file(const std::string &path, const std::string &bytes, int mode = -1) {
    std::ofstream(path, std::ios::binary) << bytes;
    if (mode >= 0)
        chmod(path.c_str(), static_cast<mode_t>(mode));
}

// True when the name exists, a dangling link included.
inline bool kit_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A new private folder /tmp/dovrel-<area>-XXXXXX; "" when none could be made.
inline std::string kit_make_temp_dir(const std::string &area) {
    std::string tmpl = "/tmp/dovrel-" + area + "-XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : "";
}

// Removes the tree; links inside it are removed, never followed.
inline void kit_remove_tree(const std::string &path) {
    std::error_code ec;
    if (!path.empty())
        std::filesystem::remove_all(path, ec);
}

// A private folder for one test or one suite, removed with the object.
struct kit_temp_dir {
    std::string path;
    explicit kit_temp_dir(const std::string &area) : path(kit_make_temp_dir(area)) {}
    ~kit_temp_dir() { kit_remove_tree(path); }
    kit_temp_dir(const kit_temp_dir &) = delete;
    kit_temp_dir &operator=(const kit_temp_dir &) = delete;
    // Writes name (relative to the folder) and returns its full path.
    std::string write(const std::string &name, const std::string &content) const {
        std::string p = path + "/" + name;
        kit_write_file(p, content);
        return p;
    }
};

// A TCP socket bound to a free port of 127.0.0.1 and listening (backlog > 0) or only
// bound (backlog 0); its port in *port. -1 when the system refuses.
inline int kit_listen_loopback(int backlog, u32 *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0 ||
        (backlog > 0 && listen(fd, backlog) != 0)) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A port of 127.0.0.1 that was free a moment ago (0 when none could be had).
inline u32 kit_free_port() {
    u32 port = 0;
    int fd = kit_listen_loopback(0, &port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Freed blocks of the string zone are handed out again by size: takes `count` blocks of
// each size (without writing them), and returns the first size whose block still holds
// the needle, or 0 when none does. A secret's copies must be wiped before release.
inline u64 kit_released_strings_hold(const std::string &needle, const u64 *sizes, u32 n,
                                     u32 count = 8) {
    u64 found = 0;
    for (u32 i = 0; i < n && !found; i++) {
        u64 size = sizes[i];
        void *blocks[64] = {};
        u32 taken = 0;
        for (; taken < count && taken < 64; taken++) {
            if (!cond_ok(vm_get(size, &blocks[taken], str_zone())))
                break;
            std::string bytes(static_cast<char *>(blocks[taken]), size);
            if (!found && bytes.find(needle) != std::string::npos)
                found = size;
        }
        for (u32 j = 0; j < taken; j++)
            vm_free(size, blocks[j], str_zone());
    }
    return found;
}
