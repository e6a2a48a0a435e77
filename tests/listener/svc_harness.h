// A service front for tests: writes a configuration file into a private folder, reads and
// validates it as the service does, starts the application and the real listener on a
// free port of 127.0.0.1 only (ListenAddress), and speaks HTTP to it over loopback
// sockets. Shared by the listener and router tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "common/app.h"
#include "common/config.h"
#include "common/str.h"
#include "kit.h"
#include "linux/listener.h"
#include "linux/proofkeys.h"
#include "linux/syslog.h"
#include "linux/sysplat.h"

namespace harness {

// What the listener calls in the application, as the service passes it.
inline constexpr listener_app app_calls = {app_request_init, app_request_reset, app_dispatch,
                                           app_request_done, app_own_address,   app_reason};

// One running front. Only one per process: the configuration is global.
struct front {
    std::string dir;
    u32 port = 0;
    config cfg;
    bool up = false;

    // extra: more configuration lines (an AllowedHosts or ListenAddress there replaces the
    // default one);
    // external: the ExternalUrl without port.
    bool start(const std::string &extra = "", const std::string &external = "http://localhost",
               u32 threads = 4) {
        dir = kit_make_temp_dir("test");
        port = kit_free_port();
        std::ofstream f(dir + "/dovrel.conf");
        f << "ExternalUrl = \"" << external << ":" << port << "\"\n"
          << (extra.find("AllowedHosts") == std::string::npos
                  ? "AllowedHosts = \"wopi.example.org\"\n"
                  : "")
          << "AllowHttp = 1\n"
          << "Port = " << port << "\n"
          << (extra.find("ListenAddress") == std::string::npos ? "ListenAddress = \"127.0.0.1\"\n"
                                                               : "")
          << "Threads = " << threads << "\n"
          << "DataDir = \"" << dir << "/data\"\n"
          << extra;
        f.close();
        config_defaults(&cfg);
        dsc err, path;
        dsc_init(&err);
        std::string p = dir + "/dovrel.conf";
        dsc_make(&path, p.data(), p.size());
        if (!config_read_file(&cfg, &path, &err) || !config_validate(&cfg, &err)) {
            ADD_FAILURE() << "configuration: " << kit_text(err);
            return false;
        }
        config_publish(&cfg);
        std::string data = dir + "/data";
        dsc dd;
        dsc_make(&dd, data.data(), data.size());
        sys_make_dir(&dd, 0700, nullptr);
        log_open(&dd, DSC(""));
        if (!proof_keys_ensure(&cfg.config_file, &err) ||
            !proof_keys_load(&cfg.config_file, &err)) {
            ADD_FAILURE() << "proof keys: " << kit_text(err);
            return false;
        }
        if (!app_start(&err)) {
            ADD_FAILURE() << "app_start: " << kit_text(err);
            return false;
        }
        if (!listener_start(&cfg, &app_calls, &err)) {
            ADD_FAILURE() << "listener_start: " << kit_text(err);
            return false;
        }
        up = true;
        return true;
    }

    void stop() {
        if (!up)
            return;
        listener_stop(nullptr, 10000);
        app_stop();
        proof_keys_release();
        log_close();
        config_publish(nullptr);
        config_free(&cfg);
        up = false;
        kit_remove_tree(dir);
    }

    std::string log_text() const { return kit_read_file(dir + "/data/logs/dovrel.log"); }
};

inline int connect_to(u32 port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((u16)port);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool send_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        off += (size_t)r;
    }
    return true;
}

struct response {
    int status = 0;
    std::string reason;
    std::multimap<std::string, std::string> headers; // names in lower case
    std::string body;
    bool ok = false;
    std::string header(const std::string &name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    bool has(const std::string &name) const { return headers.count(name) > 0; }
};

// Reads one answer from fd (bytes beyond it stay in carry for the next call).
inline response read_response(int fd, std::string &carry, bool head_request = false,
                              int timeout_ms = 10000) {
    response r;
    auto fill = [&]() -> bool {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char b[65536];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return false;
        carry.append(b, (size_t)n);
        return true;
    };
    size_t end;
    while ((end = carry.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return r;
    std::string head = carry.substr(0, end);
    carry.erase(0, end + 4);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (line.size() < 12)
        return r;
    r.status = std::atoi(line.substr(9, 3).c_str());
    r.reason = line.substr(13);
    if (!r.reason.empty() && r.reason.back() == '\r')
        r.reason.pop_back();
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t c = line.find(':');
        if (c == std::string::npos)
            continue;
        std::string name = line.substr(0, c);
        for (auto &ch : name)
            ch = (char)std::tolower((unsigned char)ch);
        size_t v = c + 1;
        while (v < line.size() && line[v] == ' ')
            v++;
        r.headers.emplace(name, line.substr(v));
    }
    size_t len = (size_t)std::atoll(r.header("content-length").c_str());
    if (!head_request && r.status != 100) {
        while (carry.size() < len)
            if (!fill())
                return r;
        r.body = carry.substr(0, len);
        carry.erase(0, len);
    }
    r.ok = true;
    return r;
}

// One request on a new connection.
inline response ask(u32 port, const std::string &request, bool head_request = false) {
    int fd = connect_to(port);
    std::string carry;
    response r;
    if (fd >= 0 && send_all(fd, request))
        r = read_response(fd, carry, head_request);
    if (fd >= 0)
        close(fd);
    return r;
}

inline std::string get(const std::string &path, const std::string &extra = "",
                       const std::string &method = "GET") {
    return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// True when the peer closed the connection within timeout_ms.
inline bool closed_within(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char b[4096];
    for (;;) {
        ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN;
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
    }
}

} // namespace harness
