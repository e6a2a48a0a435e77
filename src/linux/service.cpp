// The service shell (see service.h). The run is one function that walks the start steps
// in their order; each step names itself in its failure line and exit code, so the exit
// status systemd shows and the log both point at the failing part. Whatever a step
// started is remembered, and the stop undoes exactly that, in reverse.
//
// Why signals are taken synchronously: a handler may run on any thread at any point,
// while the work a signal asks for (a stop, a proof-key reload) must run on the main
// thread between its other work. Blocking the signals before the first thread exists
// and taking them with sigtimedwait in the main loop gives exactly that, with no
// async-signal-safety to worry about.
#include "linux/service.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/app.h"
#include "common/config.h"
#include "common/cond.h"
#include "common/discovery.h"
#include "common/fonts.h"
#include "common/job.h"
#include "common/selftest.h"
#include "common/str.h"
#include "common/wjob.h"
#include "linux/httpclient.h"
#include "linux/listener.h"
#include "linux/proofkeys.h"
#include "linux/sandbox.h"
#include "linux/spawn.h"
#include "linux/syslog.h"
#include "linux/sysplat.h"

namespace {

constexpr u64 k_usec_per_sec = 1000000;

std::atomic<bool> g_stopping{false};
std::mutex g_event_lock; // guards the self-test event and wakes waiters on the stop
std::condition_variable g_event_cv;
bool g_selftest_due = true; // created set: the self-test runs once right after the start
bool g_is_service = false;  // the run is under the service manager (not the console)
std::atomic<bool> g_loop_active{false}; // the main thread takes signals in run_loop
pthread_t g_main_thread;

constexpr dsc k_usage =
    dsc_lit("usage: dovrelsvc console | install [--external-url=URL] [--internal-url=URL|none]\r\n"
            "               [--allowed-hosts=LIST] [--cert=THUMBPRINT] [--port=N]\r\n"
            "               [--viewer-hosts=LIST|none] [--viewer-http=0|1] |\r\n"
            "               uninstall [--purge] | start | rotate-proof-keys | status |\r\n"
            "               selftest\r\n"
            "install without options: a first installation uses https://<DNS name of\r\n"
            "this computer>, its DNS domain as allowed hosts, port 443 and a self-signed\r\n"
            "certificate it makes; a later one keeps what is set.\r\n");

void print_z(const char *z) {
    dsc d;
    dsc_cstr(&d, z);
    service_print(&d);
}

// What the listener calls in the application.
constexpr listener_app k_listener_app = {app_request_init, app_request_reset, app_dispatch,
                                         app_request_done, app_own_address,   app_reason};

// "Stop pending" with the wait hint: systemd extends its stop timeout by the hint.
void report_pending() {
    if (!g_is_service)
        return;
    char msg[64];
    snprintf(msg, sizeof msg, "EXTEND_TIMEOUT_USEC=%llu",
             static_cast<unsigned long long>(SERVICE_WAIT_HINT_SEC * k_usec_per_sec));
    service_notify(msg);
}

// The signals the run takes in its main thread.
void run_signals(sigset_t *set, bool console) {
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGUSR1);
    if (console)
        sigaddset(set, SIGINT);
}

// Each wake-up is one self-test round (selftest.h); a request that comes during a round
// leaves the event set, so the next round follows right after.
void *selftest_thread(void *) {
    const selftest_platform platform = {fonts_system_line, sandbox_network_check, service_wait_stop,
                                        SELFTEST_RETRY_MS, SELFTEST_DEADLINE_MS};
    while (service_selftest_wait())
        selftest_round(config_get(), &platform);
    return nullptr;
}

// One failed start step: its line at ERROR ("configuration error: ..."), kept for the
// console, which prints it after the stop.
void step_failed(const dsc *step, const dsc *why, dsc *failure) {
    str_concat(failure, step, DSC(": "), why, nullptr);
    log_write(LOG_LEVEL_ERROR, failure);
}

// The jobs directory emptied and made anew, and a file really written in it. A jobs
// directory that is a mount point of its own (a tmpfs, say) is emptied but cannot be
// removed: when it is still there and writable afterwards, that is an ERROR line, not a
// failed start. err gets the reason of a failure.
bool jobs_ready(const config *c, dsc *err) {
    dsc reset_err, jobs;
    dsc_init(&reset_err);
    dsc_init(&jobs);
    bool reset = job_reset_all(c, &reset_err);
    // The path job_reset_all makes; every job directory is made below it.
    bool ok = cond_ok(str_concat(&jobs, &c->data_dir, DSC(WJOB_JOBS), nullptr));
    if (ok && !reset && !sys_is_dir(&jobs)) {
        str_concat(err, DSC("the jobs directory cannot be made anew: "), &reset_err, nullptr);
        ok = false;
    } else if (ok) {
        ok = sys_dir_ready(&jobs, "the jobs directory", err);
        if (ok && !reset)
            log_concat(LOG_LEVEL_ERROR, DSC("cannot empty the jobs directory: "), &reset_err,
                       nullptr);
    } else {
        str_copy(err, DSC("the jobs directory cannot be made anew: out of memory"));
    }
    str_free(&reset_err);
    str_free(&jobs);
    return ok;
}

struct run_state {
    config cfg;
    bool config_read = false;
    bool log_opened = false;
    bool keys_loaded = false;
    bool client_started = false;
    bool app_started = false;
    bool listener_started = false;
    bool selftest_started = false;
    pthread_t selftest;
};

// The start steps 1..10; returns the exit code (0 when running).
int run_start(run_state *rs, bool console, dsc *failure) {
    dsc err;
    dsc_init(&err);
    int code = SERVICE_EXIT_OK;
    config *c = &rs->cfg;

    // 1. Configuration.
    config_defaults(c);
    rs->config_read = true;
    if (!config_read_registry(c, &err) || !config_validate(c, &err)) {
        step_failed(DSC("configuration error"), &err, failure);
        str_free(&err);
        return SERVICE_EXIT_CONFIG;
    }
    config_publish(c);

    // 2. The data directory and the log; fatal reports go into the log from now on. Both
    // are tried before either failure is told, so that a DataDir that cannot be used is
    // still written into a LogDirectory that can.
    dsc log_err;
    dsc_init(&log_err);
    bool data_ok = sys_dir_ready(&c->data_dir, "the data directory", &err);
    bool log_ok = log_open(&c->data_dir, &c->log_directory, &log_err);
    dsc_set_sink(log_fatal);
    rs->log_opened = true;
    if (data_ok && !log_ok)
        str_copy(&err, &log_err);
    str_free(&log_err);
    if (!data_ok || !log_ok) {
        step_failed(DSC("data directories"), &err, failure);
        str_free(&err);
        return SERVICE_EXIT_DATA_DIRS;
    }
    log_prune();

    // 3. Left-overs of an earlier run never survive a start.
    if (!jobs_ready(c, &err)) {
        step_failed(DSC("data directories"), &err, failure);
        str_free(&err);
        return SERVICE_EXIT_DATA_DIRS;
    }

    // 4. Workers of the same user must not read the service's memory.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        sys_error_text(&err, DSC("cannot restrict access to the service process"), errno);
        log_write(LOG_LEVEL_WARN, &err);
    }
    // The workers' sandbox needs nothing prepared on Linux: its line says what it holds.
    sandbox_log_prepared(c);

    // 5. Proof keys.
    if (!proof_keys_load(&c->config_file, &err)) {
        step_failed(DSC("proof keys"), &err, failure);
        code = SERVICE_EXIT_PROOF_KEYS;
    } else {
        rs->keys_loaded = true;
    }

    // 6. The outbound HTTP client.
    if (code == SERVICE_EXIT_OK) {
        if (!http_client_start(&err)) {
            step_failed(DSC("HTTP client"), &err, failure);
            code = SERVICE_EXIT_HTTP_CLIENT;
        } else {
            rs->client_started = true;
        }
    }

    // 7. The application.
    if (code == SERVICE_EXIT_OK) {
        sys_stop_set(false);
        if (!app_start(&err)) {
            step_failed(DSC("start"), &err, failure);
            code = SERVICE_EXIT_START;
        } else {
            rs->app_started = true;
        }
    }

    // 8. The listener.
    if (code == SERVICE_EXIT_OK) {
        if (!listener_start(c, &k_listener_app, &err)) {
            step_failed(DSC("HTTP listener"), &err, failure);
            code = SERVICE_EXIT_LISTENER;
        } else {
            rs->listener_started = true;
        }
    }

    // 9. Running.
    if (code == SERVICE_EXIT_OK) {
        if (g_is_service)
            service_notify("READY=1");
        str_concat(&err, DSC("Dovrel " DOVREL_VERSION " (local) started, discovery at: "),
                   &c->external.origin, nullptr);
        log_write(LOG_LEVEL_INFO, &err);
        event_report(LOG_LEVEL_INFO, &err);
        if (console)
            print_z("running - press Ctrl+C to stop\r\n");
        // 10. The self-test thread.
        rs->selftest_started =
            pthread_create(&rs->selftest, nullptr, selftest_thread, nullptr) == 0;
    }
    str_free(&err);
    return code;
}

// 11. Until the stop: signals as they come, housekeeping once a minute.
void run_loop(bool console) {
    sigset_t set;
    run_signals(&set, console);
    u64 next = sys_monotonic_ms() + SERVICE_HOUSEKEEPING_MS;
    g_main_thread = pthread_self();
    g_loop_active.store(true);
    while (!service_stopping()) {
        u64 now = sys_monotonic_ms();
        if (now >= next) {
            app_housekeeping();
            next = now + SERVICE_HOUSEKEEPING_MS;
            continue;
        }
        u64 wait = next - now;
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(wait / 1000);
        ts.tv_nsec = static_cast<long>((wait % 1000) * 1000000);
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGTERM || sig == SIGINT) {
            service_stop();
        } else if (sig == SIGHUP) {
            discovery_reload(); // logs "proof keys reloaded" or why the reload failed
        } else if (sig == SIGUSR1) {
            service_selftest_request();
        }
    }
    g_loop_active.store(false);
}

// The stop, steps 1..6; returns the exit code to leave with.
int run_stop(run_state *rs, bool console, int code, const dsc *failure) {
    // 1. Stop pending.
    if (g_is_service) {
        service_notify("STOPPING=1");
        report_pending();
    }
    log_write(LOG_LEVEL_INFO, DSC("Dovrel stopping"));
    event_report(LOG_LEVEL_INFO, DSC("Dovrel stopping"));

    // Edits the host does not have yet go to it while the workers still answer.
    if (rs->app_started)
        app_stop_save();

    // 2. The stop event; the self-test thread is waited for in steps.
    sys_stop_set(true);
    service_stop();
    // Conversions under way end now ("the service is stopping") so that their request
    // threads answer and the listener's stop below does not wait for them.
    spawn_stop();
    if (rs->selftest_started) {
        for (;;) {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += SERVICE_STEP_MS / 1000;
            if (pthread_timedjoin_np(rs->selftest, nullptr, &until) == 0)
                break;
            report_pending();
        }
    }

    // 3. The listener and its request threads, within the limit.
    bool threads_ended = true;
    if (rs->listener_started)
        threads_ended = listener_stop(report_pending, SERVICE_STOP_LIMIT_MS);

    if (!threads_ended) {
        // 5. Leave without them; the next start empties the jobs directory.
        log_write(LOG_LEVEL_ERROR,
                  DSC("request threads did not end within 150 seconds of the stop; the service "
                      "leaves without them. Job directories that remain are removed at the next "
                      "start"));
        dsc err;
        dsc_init(&err);
        job_reset_all(&rs->cfg, &err);
        str_free(&err);
        log_close();
        fflush(stdout);
        _exit(code); // no destructors: the threads still run and use the record
    }

    // 4. Everything else, in reverse.
    if (rs->app_started)
        app_stop();
    if (rs->client_started)
        http_client_stop();
    if (rs->keys_loaded)
        proof_keys_release();
    if (console && failure->length > 0) {
        service_print(failure);
        print_z("\r\n");
    }
    if (rs->log_opened) {
        dsc_set_sink(nullptr);
        log_close();
    }
    if (rs->config_read) {
        config_publish(nullptr);
        config_free(&rs->cfg);
    }
    return code;
}

int run(bool console) {
    g_is_service = !console;
    // Every line of the run on the terminal too, from the configuration's first error on.
    log_set_console(console);
    // Before any thread exists, so that every thread inherits the block.
    sigset_t set;
    run_signals(&set, console);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN); // a peer that goes away is an error code, not an ending
    if (g_is_service)
        report_pending(); // start pending, with its wait hint

    run_state rs;
    dsc failure;
    dsc_init(&failure);
    int code = run_start(&rs, console, &failure);
    if (code == SERVICE_EXIT_OK)
        run_loop(console);
    code = run_stop(&rs, console, code, &failure);
    str_free(&failure);
    return code;
}

// The commands of the setup and status parts: each returns the program's exit code.
int command_not_built(const char *name) {
    fprintf(stderr, "dovrelsvc: the %s command is not part of this build\n", name);
    return SERVICE_EXIT_USAGE;
}

} // namespace

bool service_stopping() {
    return g_stopping.load();
}

void service_stop() {
    {
        std::lock_guard<std::mutex> guard(g_event_lock);
        g_stopping.store(true);
    }
    g_event_cv.notify_all();
    // Another thread asking for the stop wakes the main thread's sigtimedwait; the signal
    // is blocked everywhere, so it waits there as pending and ends nothing.
    if (g_loop_active.load() && !pthread_equal(pthread_self(), g_main_thread))
        pthread_kill(g_main_thread, SIGTERM);
}

bool service_wait_stop(u64 ms) {
    std::unique_lock<std::mutex> guard(g_event_lock);
    g_event_cv.wait_for(guard, std::chrono::milliseconds(ms), [] { return g_stopping.load(); });
    return g_stopping.load();
}

bool service_selftest_wait() {
    std::unique_lock<std::mutex> guard(g_event_lock);
    g_event_cv.wait(guard, [] { return g_stopping.load() || g_selftest_due; });
    if (g_stopping.load())
        return false;
    g_selftest_due = false;
    return true;
}

void service_selftest_request() {
    {
        std::lock_guard<std::mutex> guard(g_event_lock);
        g_selftest_due = true;
    }
    g_event_cv.notify_all();
}

bool service_notify(const char *state) {
    const char *path = getenv("NOTIFY_SOCKET");
    if (!path || !*path)
        return false;
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (n >= sizeof sa.sun_path)
        return false;
    memcpy(sa.sun_path, path, n);
    if (path[0] == '@')
        sa.sun_path[0] = 0; // an abstract socket
    else if (path[0] != '/')
        return false;
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ssize_t sent = sendto(fd, state, strlen(state), MSG_NOSIGNAL,
                          reinterpret_cast<struct sockaddr *>(&sa), len);
    close(fd);
    return sent == static_cast<ssize_t>(strlen(state));
}

void service_print(const dsc *text) {
    DSC_CHECK(text);
    fwrite(text->pointer, 1, text->length, stdout);
    fflush(stdout);
}

const dsc *service_usage() {
    return &k_usage;
}

int service_main(int argc, char **argv) {
    const char *command = argc > 1 ? argv[1] : nullptr;
    if (!command) {
        const char *notify = getenv("NOTIFY_SOCKET");
        if (!notify || !*notify) {
            service_print(&k_usage);
            return SERVICE_EXIT_USAGE;
        }
        return run(false);
    }
    if (strcmp(command, "console") == 0)
        return run(true);
    if (strcmp(command, "install") == 0) {
        // The install command with argv[2..] belongs to the setup module, not part of this build
        // yet.
        return command_not_built("install");
    }
    if (strcmp(command, "uninstall") == 0) {
        bool purge = argc > 2 && strcmp(argv[2], "--purge") == 0;
        (void)purge;
        // The uninstall command with purge belongs to the setup module, not part of this build yet.
        return command_not_built("uninstall");
    }
    if (strcmp(command, "start") == 0) {
        // The start command belongs to the setup module, not part of this build yet.
        return command_not_built("start");
    }
    if (strcmp(command, "rotate-proof-keys") == 0) {
        // The rotation command belongs to the setup module, not part of this build yet.
        return command_not_built("rotate-proof-keys");
    }
    if (strcmp(command, "status") == 0) {
        // The status command belongs to the setup module, not part of this build yet.
        return command_not_built("status");
    }
    if (strcmp(command, "selftest") == 0) {
        // The self-test command belongs to the setup module, not part of this build yet.
        return command_not_built("selftest");
    }
    service_print(&k_usage);
    return SERVICE_EXIT_USAGE;
}
