// The worker sandbox (see sandbox.h): the plan made in the parent, the child's steps, the
// seccomp program and the network-block probe.
//
// The child is made by spawn.cpp with clone() and the namespace flags of
// sandbox_clone_flags, so it is the first process of its PID namespace and its user
// namespace is new. The parent writes its uid and gid maps (only the parent can map the
// worker's ids when the service is root: a root child would otherwise map itself to
// root), then lets it go on. In the child, in an order the worker cannot undo:
//   1. mounts: the job directory is taken as a detached copy (open_tree) before a tmpfs
//      covers /tmp, then moved to SANDBOX_JOB_DIR; /dev/shm gets a tmpfs; GnuPG's
//      programs are covered by /dev/null; a new /proc;
//      then everything is made read-only recursively and only /tmp, the job directory
//      and /dev/shm are writable again. Device files (/dev/null) stay usable: a read-only
//      mount does not stop writes to a device;
//   2. the UTS name and the loopback interface of the new network namespace;
//   3. Landlock, while the child still holds its capabilities in its own user namespace
//      (so it does not need no_new_privs when the filter is off);
//   4. the ids: supplementary groups dropped, gid and uid set (a root service's child
//      thereby loses every capability);
//   5. no_new_privs and the seccomp program (built once by libseccomp in the parent and
//      exported as classic BPF, so the child only calls prctl).
// The worker is the init of its PID namespace: when it ends, the kernel kills everything
// it started. Signals an init gets from inside its namespace for which it has no handler
// are dropped, so the worker installs its own handlers where it needs the kernel's
// default (sandbox_seal.h).
//
// Landlock: the ruleset handles every file-system right this kernel knows (and TCP bind
// and connect, and signal and abstract-socket scoping where the ABI has them); the rules
// give read to the system's directories, LibreOffice, the program's directory and the
// fonts, and to a few files of /etc and /proc; execute only to the worker program and the
// dynamic loader; read and write to the job directory (and the private /tmp). Paths that
// do not exist are skipped.
#include "linux/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/cond.h"
#include "common/config.h"
#include "common/job.h"
#include "common/str.h"
#include "common/sys.h"
#include "common/sys_files.h"
#include "common/sys_proc.h"
#include "linux/spawn.h"
#include "linux/sysplat.h"

namespace {

// Landlock values newer than the system's header may know.
constexpr u64 LL_FS_REFER = 1ull << 13;
constexpr u64 LL_FS_TRUNCATE = 1ull << 14;
constexpr u64 LL_FS_IOCTL_DEV = 1ull << 15;
constexpr u64 LL_NET_BIND_TCP = 1ull << 0;
constexpr u64 LL_NET_CONNECT_TCP = 1ull << 1;
constexpr u64 LL_SCOPE_ABSTRACT_UNIX = 1ull << 0;
constexpr u64 LL_SCOPE_SIGNAL = 1ull << 1;
constexpr u32 LL_CREATE_VERSION = 1u << 0;

struct ll_ruleset_attr {
    u64 handled_access_fs;
    u64 handled_access_net;
    u64 scoped;
};
struct ll_path_beneath {
    u64 allowed_access;
    int32_t parent_fd;
} __attribute__((packed));
constexpr int LL_RULE_PATH_BENEATH = 1;

constexpr u64 LL_READ = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// The rights a file (not a directory) may be given.
constexpr u64 LL_FILE_RIGHTS = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                               LANDLOCK_ACCESS_FS_READ_FILE | LL_FS_TRUNCATE | LL_FS_IOCTL_DEV;

u64 ll_fs_all(int abi) {
    u64 all = (1ull << 13) - 1; // ABI 1: execute .. make_sym
    if (abi >= 2)
        all |= LL_FS_REFER;
    if (abi >= 3)
        all |= LL_FS_TRUNCATE;
    if (abi >= 5)
        all |= LL_FS_IOCTL_DEV;
    return all;
}

int landlock_abi() {
    static int abi = -2;
    static std::once_flag once;
    std::call_once(once, [] {
        long r = syscall(SYS_landlock_create_ruleset, nullptr, 0, LL_CREATE_VERSION);
        abi = r < 0 ? 0 : int(r);
    });
    return abi;
}

// --- the seccomp program ----------------------------------------------------------------

std::once_flag g_filter_once;
sock_filter *g_filter = nullptr;
unsigned short g_filter_len = 0;
char g_filter_error[160] = "";

// Calls a worker never needs and that would let it reach out of its box.
const int KILLED[] = {
    SCMP_SYS(ptrace),
    SCMP_SYS(process_vm_readv),
    SCMP_SYS(process_vm_writev),
    SCMP_SYS(mount),
    SCMP_SYS(umount2),
    SCMP_SYS(pivot_root),
    SCMP_SYS(chroot),
    SCMP_SYS(open_tree),
    SCMP_SYS(move_mount),
    SCMP_SYS(fsopen),
    SCMP_SYS(fsconfig),
    SCMP_SYS(fsmount),
    SCMP_SYS(fspick),
    SCMP_SYS(mount_setattr),
    SCMP_SYS(unshare),
    SCMP_SYS(setns),
    SCMP_SYS(add_key),
    SCMP_SYS(request_key),
    SCMP_SYS(keyctl),
    SCMP_SYS(bpf),
    SCMP_SYS(perf_event_open),
    SCMP_SYS(kexec_load),
    SCMP_SYS(kexec_file_load),
    SCMP_SYS(init_module),
    SCMP_SYS(finit_module),
    SCMP_SYS(delete_module),
    SCMP_SYS(reboot),
    SCMP_SYS(swapon),
    SCMP_SYS(swapoff),
    SCMP_SYS(acct),
    SCMP_SYS(userfaultfd),
    SCMP_SYS(open_by_handle_at),
    SCMP_SYS(name_to_handle_at),
    SCMP_SYS(iopl),
    SCMP_SYS(ioperm),
    SCMP_SYS(quotactl),
    SCMP_SYS(settimeofday),
    SCMP_SYS(clock_settime),
    SCMP_SYS(adjtimex),
    SCMP_SYS(sethostname),
    SCMP_SYS(setdomainname),
    SCMP_SYS(pidfd_getfd),
    SCMP_SYS(io_uring_setup),
    SCMP_SYS(io_uring_enter),
    SCMP_SYS(io_uring_register),
};

void build_filter() {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        std::snprintf(g_filter_error, sizeof g_filter_error, "seccomp_init failed");
        return;
    }
    int rc = 0;
    for (int nr : KILLED)
        if (rc == 0 && nr >= 0)
            rc = seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, nr, 0);
    // Threads only: clone must carry CLONE_THREAD; fork, vfork and a process clone fail.
    if (rc == 0)
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
    if (rc == 0)
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(fork), 0);
    if (rc == 0)
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(vfork), 0);
    // clone3 hides its flags in memory the filter cannot read: the C library then falls
    // back to clone, whose flags it can.
    if (rc == 0)
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    int fd = -1;
    if (rc == 0) {
        fd = memfd_create("dovrel-seccomp", MFD_CLOEXEC);
        if (fd < 0)
            rc = -errno;
    }
    if (rc == 0)
        rc = seccomp_export_bpf(ctx, fd);
    seccomp_release(ctx);
    if (rc != 0) {
        std::snprintf(g_filter_error, sizeof g_filter_error,
                      "the system call filter cannot be made (libseccomp error %d)", rc);
        if (fd >= 0)
            close(fd);
        return;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (size <= 0 || size % off_t(sizeof(sock_filter)) != 0 ||
        size / off_t(sizeof(sock_filter)) > 4096) {
        std::snprintf(g_filter_error, sizeof g_filter_error,
                      "the system call filter cannot be made (%lld bytes)", (long long)size);
        close(fd);
        return;
    }
    auto *prog = static_cast<sock_filter *>(std::malloc(size_t(size)));
    if (prog != nullptr && pread(fd, prog, size_t(size), 0) == size) {
        g_filter = prog;
        g_filter_len = static_cast<unsigned short>(size / off_t(sizeof(sock_filter)));
    } else {
        std::free(prog);
        std::snprintf(g_filter_error, sizeof g_filter_error,
                      "the system call filter cannot be read back");
    }
    close(fd);
}

// --- the worker's ids -------------------------------------------------------------------

std::once_flag g_ids_once;
bool g_ids_found = false;
uid_t g_uid = 0;
gid_t g_gid = 0;
const char *g_ids_name = nullptr;

void find_ids() {
    for (const char *name : {"dovrel", "nobody"}) {
        char buf[4096];
        passwd pw, *found = nullptr;
        if (getpwnam_r(name, &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
            found->pw_uid != 0 && found->pw_gid != 0) {
            g_uid = found->pw_uid;
            g_gid = found->pw_gid;
            g_ids_found = true;
            g_ids_name = name;
            return;
        }
    }
}

bool add_rule(sandbox_plan *p, const char *path, u64 access) {
    if (p->path_count >= SANDBOX_PATHS_MAX)
        return false;
    p->paths[p->path_count] = path;
    p->access[p->path_count] = access;
    p->path_count++;
    return true;
}

// The directory of a program path (malloc'd), null for none.
char *dir_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || slash == path)
        return nullptr;
    size_t n = size_t(slash - path);
    char *d = static_cast<char *>(std::malloc(n + 1));
    if (d != nullptr) {
        std::memcpy(d, path, n);
        d[n] = 0;
    }
    return d;
}

// --- the child's steps (system calls only) --------------------------------------------

int write_file(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    size_t n = std::strlen(text);
    ssize_t w = write(fd, text, n);
    int e = w == ssize_t(n) ? 0 : (w < 0 ? errno : EIO);
    close(fd);
    return e;
}

struct mount_attr_v0 {
    u64 attr_set, attr_clr, propagation, userns_fd;
};
constexpr unsigned MOUNT_ATTR_RDONLY_ = 0x1;
constexpr unsigned MOUNT_ATTR_NOSUID_ = 0x2;
constexpr unsigned AT_RECURSIVE_ = 0x8000;
constexpr unsigned OPEN_TREE_CLONE_ = 1;
constexpr unsigned MOVE_MOUNT_F_EMPTY_PATH_ = 0x4;

int set_attr(const char *path, bool recursive, u64 set, u64 clear) {
    mount_attr_v0 a = {set, clear, 0, 0};
    if (syscall(SYS_mount_setattr, AT_FDCWD, path, recursive ? AT_RECURSIVE_ : 0u, &a, sizeof a) !=
        0)
        return errno;
    return 0;
}

// The job directory as a detached copy, taken while the child still has the service's
// ids (the worker's may not pass the directories above it).
int take_job_tree(const sandbox_plan *p, int *tree, int *kept) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno;
    *tree = int(
        syscall(SYS_open_tree, AT_FDCWD, p->job_dir, OPEN_TREE_CLONE_ | O_CLOEXEC | AT_RECURSIVE_));
    if (*tree < 0)
        return errno;
    for (int i = 0; i < p->keep_count; i++) {
        kept[i] = int(syscall(SYS_open_tree, AT_FDCWD, p->keep[i],
                              OPEN_TREE_CLONE_ | O_CLOEXEC | AT_RECURSIVE_));
        if (kept[i] < 0)
            return errno;
    }
    return 0;
}

// Every directory of path made (0755) where it is missing.
int make_path(const char *path) {
    char part[4096];
    size_t n = std::strlen(path);
    if (n >= sizeof part)
        return ENAMETOOLONG;
    for (size_t i = 1; i <= n; i++) {
        if (path[i] != '/' && path[i] != 0)
            continue;
        std::memcpy(part, path, i);
        part[i] = 0;
        if (mkdir(part, 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

const char *const GNUPG_PROGRAMS[] = {
    "/usr/bin/gpgconf",   "/usr/bin/gpg",           "/usr/bin/gpg2",      "/usr/bin/gpgsm",
    "/usr/bin/gpg-agent", "/usr/local/bin/gpgconf", "/usr/local/bin/gpg", "/usr/local/bin/gpgsm"};

// The private /tmp and /dev/shm are memory outside the worker's data limit: small, as
// LibreOffice keeps its temporary files in the job directory (TMPDIR).
int make_mounts(const sandbox_plan *p, int tree, const int *kept, int *step) {
    *step = SANDBOX_STEP_MOUNTS;
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=67108864") != 0)
        return errno;
    if (mkdir(SANDBOX_JOB_DIR, 0755) != 0)
        return errno;
    if (syscall(SYS_move_mount, tree, "", AT_FDCWD, SANDBOX_JOB_DIR, MOVE_MOUNT_F_EMPTY_PATH_) != 0)
        return errno;
    close(tree);
    for (int i = 0; i < p->keep_count; i++) {
        int e = make_path(p->keep[i]);
        if (e != 0)
            return e;
        if (syscall(SYS_move_mount, kept[i], "", AT_FDCWD, p->keep[i], MOVE_MOUNT_F_EMPTY_PATH_) !=
            0)
            return errno;
        close(kept[i]);
    }
    struct stat st;
    bool shm = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode);
    if (shm &&
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=67108864") != 0)
        return errno;
    // LibreOffice looks for GnuPG at every load and starts its programs five times, each a
    // fork of the whole worker; covered by /dev/null they are not found (not executable)
    // and nothing is started.
    for (const char *g : GNUPG_PROGRAMS) {
        struct stat gs;
        if (stat(g, &gs) == 0 && S_ISREG(gs.st_mode) &&
            mount("/dev/null", g, nullptr, MS_BIND, nullptr) != 0)
            return errno;
    }
    *step = SANDBOX_STEP_PROC;
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return errno;
    *step = SANDBOX_STEP_READ_ONLY;
    int e = set_attr("/", true, MOUNT_ATTR_RDONLY_ | MOUNT_ATTR_NOSUID_, 0);
    if (e == 0)
        e = set_attr("/tmp", false, 0, MOUNT_ATTR_RDONLY_);
    if (e == 0)
        e = set_attr(SANDBOX_JOB_DIR, false, 0, MOUNT_ATTR_RDONLY_);
    if (e == 0 && shm)
        e = set_attr("/dev/shm", false, 0, MOUNT_ATTR_RDONLY_);
    return e;
}

int loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    ifreq r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifr_name, "lo", 3);
    int e = 0;
    if (ioctl(s, SIOCGIFFLAGS, &r) != 0)
        e = errno;
    if (e == 0) {
        r.ifr_flags = short(r.ifr_flags | IFF_UP | IFF_RUNNING);
        if (ioctl(s, SIOCSIFFLAGS, &r) != 0)
            e = errno;
    }
    close(s);
    return e;
}

int apply_landlock(const sandbox_plan *p) {
    int abi = p->landlock_abi;
    ll_ruleset_attr attr = {ll_fs_all(abi), 0, 0};
    size_t size = sizeof attr.handled_access_fs;
    if (abi >= 4) {
        attr.handled_access_net = LL_NET_BIND_TCP | LL_NET_CONNECT_TCP;
        size = 2 * sizeof(u64);
    }
    if (abi >= 6) {
        attr.scoped = LL_SCOPE_ABSTRACT_UNIX | LL_SCOPE_SIGNAL;
        size = sizeof attr;
    }
    int rs = int(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (rs < 0)
        return errno;
    u64 all = attr.handled_access_fs;
    for (int i = 0; i < p->path_count; i++) {
        int fd = open(p->paths[i], O_PATH | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR || errno == EACCES)
                continue;
            int e = errno;
            close(rs);
            return e;
        }
        struct stat st;
        u64 access = p->access[i] & all;
        if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode))
            access &= LL_FILE_RIGHTS;
        ll_path_beneath rule = {access, fd};
        long r =
            access == 0 ? 0 : syscall(SYS_landlock_add_rule, rs, LL_RULE_PATH_BENEATH, &rule, 0);
        int e = errno;
        close(fd);
        if (r != 0) {
            close(rs);
            return e;
        }
    }
    long r = syscall(SYS_landlock_restrict_self, rs, 0);
    int e = errno;
    close(rs);
    return r == 0 ? 0 : e;
}

// The worker's ids, keeping the capabilities it holds in its own user namespace for the
// mounts and Landlock that follow (drop_caps ends them). Root's supplementary groups go.
// A service that is not root maps the child's ids from inside: a non-root parent may
// not write the files of a child that inherited its non-dumpable state, and the child may
// map only its own ids, which is what it needs. Dumpable again is what execve would make
// it anyway.
int own_maps(const sandbox_plan *p) {
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
        return errno;
    int e = write_file("/proc/self/uid_map", p->uid_map);
    if (e == 0)
        e = write_file("/proc/self/setgroups", "deny");
    if (e == 0)
        e = write_file("/proc/self/gid_map", p->gid_map);
    return e;
}

// The system calls themselves: the C library's wrappers would make every thread of the
// process change its ids too, and wait for the parent's threads, which the child (made by
// a bare clone) does not have.
int switch_ids(const sandbox_plan *p) {
    if (syscall(SYS_setgroups, 0, nullptr) != 0)
        return errno;
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        return errno;
    if (syscall(SYS_setresgid, p->gid, p->gid, p->gid) != 0)
        return errno;
    if (syscall(SYS_setresuid, p->uid, p->uid, p->uid) != 0)
        return errno;
    __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2];
    std::memset(d, 0, sizeof d);
    if (syscall(SYS_capget, &h, d) != 0)
        return errno;
    d[0].effective = d[0].permitted;
    d[1].effective = d[1].permitted;
    if (syscall(SYS_capset, &h, d) != 0)
        return errno;
    return 0;
}

int drop_caps() {
    __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2];
    std::memset(d, 0, sizeof d);
    if (syscall(SYS_capset, &h, d) != 0)
        return errno;
    return prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) == 0 ? 0 : errno;
}

} // namespace

bool sandbox_plan_make(u32 mask, const char *job_dir, const char *program, const char *lo_dir,
                       sandbox_plan *p, dsc *err) {
    std::memset(p, 0, sizeof *p);
    p->mask = mask & SANDBOX_ALL;
    p->job_dir = job_dir;
    p->switch_ids = geteuid() == 0;
    if (p->switch_ids) {
        std::call_once(g_ids_once, find_ids);
        if (!g_ids_found) {
            sys_fail_text(err, "the worker's sandbox: there is no user \"dovrel\" or \"nobody\" "
                               "for the worker to run as");
            return false;
        }
        p->uid = g_uid;
        p->gid = g_gid;
    } else {
        p->uid = geteuid();
        p->gid = getegid();
    }
    std::snprintf(p->uid_map, sizeof p->uid_map, "%u %u 1\n", unsigned(p->uid), unsigned(p->uid));
    std::snprintf(p->gid_map, sizeof p->gid_map, "%u %u 1\n", unsigned(p->gid), unsigned(p->gid));

    if (lo_dir != nullptr && *lo_dir == 0)
        lo_dir = nullptr;
    p->program_dir = dir_of(program);
    p->lo_root = lo_dir ? dir_of(lo_dir) : nullptr;
    if (p->mask & SANDBOX_NAMESPACES) {
        for (const char *k : {static_cast<const char *>(p->program_dir), lo_dir}) {
            struct stat st;
            if (k != nullptr && std::strncmp(k, "/tmp/", 5) == 0 && p->keep_count < 2 &&
                stat(k, &st) == 0 && S_ISDIR(st.st_mode))
                p->keep[p->keep_count++] = k;
        }
    }
    if (p->mask & SANDBOX_SECCOMP) {
        std::call_once(g_filter_once, build_filter);
        if (g_filter == nullptr) {
            dsc why;
            dsc_cstr(&why, g_filter_error);
            str_concat(err, DSC("the worker's sandbox: "), &why, DSC(" (SandboxMitigations)"),
                       nullptr);
            sandbox_plan_free(p);
            return false;
        }
    }
    if (p->mask & SANDBOX_LANDLOCK) {
        p->landlock_abi = landlock_abi();
        if (p->landlock_abi < 1) {
            sys_fail_text(err, "the worker's sandbox: this kernel has no Landlock "
                               "(SandboxRestrictedSids)");
            sandbox_plan_free(p);
            return false;
        }
        bool ns = p->mask & SANDBOX_NAMESPACES;
        static const char *const run_dirs[] = {"/usr", "/lib",  "/lib64", "/lib32",
                                               "/bin", "/sbin", "/opt"};
        bool ok = true;
        // Libraries are mapped, not executed: only the worker itself and the dynamic
        // loader may be started, so no shell or helper program runs even without the
        // system call filter.
        for (const char *d : run_dirs)
            ok = ok && add_rule(p, d, LL_READ);
        ok = ok && add_rule(p, program, LL_READ | LANDLOCK_ACCESS_FS_EXECUTE);
        for (const char *l : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"})
            ok = ok && add_rule(p, l, LL_READ | LANDLOCK_ACCESS_FS_EXECUTE);
        static const char *const read_paths[] = {"/etc/fonts",
                                                 "/etc/ld.so.cache",
                                                 "/etc/ld.so.conf",
                                                 "/etc/ld.so.conf.d",
                                                 "/etc/libreoffice",
                                                 "/etc/localtime",
                                                 "/etc/passwd",
                                                 "/etc/group",
                                                 "/etc/nsswitch.conf",
                                                 "/etc/mime.types",
                                                 "/var/cache/fontconfig",
                                                 "/var/spool/libreoffice",
                                                 "/var/lib/libreoffice",
                                                 "/sys/devices/system/cpu",
                                                 "/proc/meminfo",
                                                 "/proc/cpuinfo",
                                                 "/proc/stat",
                                                 "/dev/urandom",
                                                 "/dev/random",
                                                 "/dev/zero"};
        for (const char *d : read_paths)
            ok = ok && add_rule(p, d, LL_READ);
        // /proc/self as opened by the child is the worker's own directory (same pid).
        ok = ok && add_rule(p, "/proc/self", LL_READ);
        ok = ok &&
             add_rule(p, "/dev/null", LL_READ | LANDLOCK_ACCESS_FS_WRITE_FILE | LL_FS_TRUNCATE);
        ok = ok && add_rule(p, ns ? SANDBOX_JOB_DIR : job_dir, ll_fs_all(p->landlock_abi));
        if (ns) {
            ok = ok && add_rule(p, "/tmp", ll_fs_all(p->landlock_abi));
            ok = ok && add_rule(p, "/dev/shm", ll_fs_all(p->landlock_abi));
        }
        ok = ok && p->program_dir != nullptr && add_rule(p, p->program_dir, LL_READ);
        if (lo_dir != nullptr)
            ok = ok && add_rule(p, lo_dir, LL_READ);
        // LibreOffice's installation lies beside its program directory (share, presets).
        if (p->lo_root != nullptr)
            ok = ok && add_rule(p, p->lo_root, LL_READ);
        if (!ok) {
            sandbox_plan_free(p);
            sys_fail_text(err, "the worker's sandbox: cannot list its Landlock rules");
            return false;
        }
    }
    return true;
}

void sandbox_plan_free(sandbox_plan *p) {
    std::free(p->program_dir);
    std::free(p->lo_root);
    p->program_dir = p->lo_root = nullptr;
    p->keep_count = 0;
    p->path_count = 0;
}

u64 sandbox_clone_flags(const sandbox_plan *p) {
    u64 f = CLONE_NEWUSER | CLONE_NEWNET;
    if (p->mask & SANDBOX_NAMESPACES)
        f |= CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS;
    return f;
}

int sandbox_parent_maps(const sandbox_plan *p, pid_t child) {
    if (!p->switch_ids)
        return 0; // the child maps itself (own_maps)
    // setgroups stays allowed, so that the child can drop root's supplementary groups.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/uid_map", int(child));
    int e = write_file(path, p->uid_map);
    if (e != 0)
        return e;
    std::snprintf(path, sizeof path, "/proc/%d/gid_map", int(child));
    return write_file(path, p->gid_map);
}

int sandbox_child(const sandbox_plan *p, int *error) {
    int step = 0;
    int e = 0;
    int tree = -1;
    int kept[2] = {-1, -1};
    if (!p->switch_ids) {
        step = SANDBOX_STEP_MAPS;
        e = own_maps(p);
        if (e != 0) {
            *error = e;
            return step;
        }
    }
    if (p->mask & SANDBOX_NAMESPACES) {
        step = SANDBOX_STEP_MOUNTS;
        e = take_job_tree(p, &tree, kept);
    }
    if (e == 0 && p->switch_ids) {
        step = SANDBOX_STEP_IDS;
        e = switch_ids(p);
    }
    if (e == 0 && (p->mask & SANDBOX_NAMESPACES)) {
        e = make_mounts(p, tree, kept, &step);
        if (e == 0) {
            step = SANDBOX_STEP_HOSTNAME;
            if (sethostname("dovrel-worker", 13) != 0)
                e = errno;
        }
    }
    if (e == 0) {
        step = SANDBOX_STEP_LOOPBACK;
        e = loopback_up();
    }
    // Landlock while the capabilities of the own namespace still stand in for
    // no_new_privs, which only the filter's family sets.
    if (e == 0 && (p->mask & SANDBOX_LANDLOCK)) {
        step = SANDBOX_STEP_LANDLOCK;
        e = apply_landlock(p);
    }
    if (e == 0) {
        step = SANDBOX_STEP_IDS;
        e = drop_caps();
    }
    if (e == 0 && (p->mask & SANDBOX_SECCOMP)) {
        step = SANDBOX_STEP_NO_NEW_PRIVS;
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            e = errno;
        if (e == 0) {
            step = SANDBOX_STEP_SECCOMP;
            sock_fprog prog = {g_filter_len, g_filter};
            if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
                e = errno;
        }
    }
    if (e == 0)
        return 0;
    *error = e;
    return step;
}

void sandbox_step_text(int step, int error, dsc *out) {
    const char *what;
    switch (step) {
    case SANDBOX_STEP_MOUNTS:
        what = "cannot arrange its mounts (SandboxLowIntegrity)";
        break;
    case SANDBOX_STEP_PROC:
        what = "cannot mount its own /proc (SandboxLowIntegrity)";
        break;
    case SANDBOX_STEP_READ_ONLY:
        what = "cannot make the file system read-only "
               "(SandboxLowIntegrity)";
        break;
    case SANDBOX_STEP_HOSTNAME:
        what = "cannot name its UTS namespace (SandboxLowIntegrity)";
        break;
    case SANDBOX_STEP_LOOPBACK:
        what = "cannot bring up the loopback interface of its network "
               "namespace";
        break;
    case SANDBOX_STEP_LANDLOCK:
        what = "cannot apply its Landlock rules (SandboxRestrictedSids)";
        break;
    case SANDBOX_STEP_IDS:
        what = "cannot take the worker's user and group ids";
        break;
    case SANDBOX_STEP_NO_NEW_PRIVS:
        what = "cannot set no_new_privs (SandboxMitigations)";
        break;
    case SANDBOX_STEP_SECCOMP:
        what = "cannot install the system call filter "
               "(SandboxMitigations)";
        break;
    case SANDBOX_STEP_USER_NS:
        what = "cannot create its user and network namespaces";
        break;
    case SANDBOX_STEP_JOB_DIR:
        what = "the worker's user cannot reach its job directory (with "
               "SandboxLowIntegrity 0, a service run as root needs the folders above DataDir's "
               "jobs directory passable for that user)";
        break;
    case SANDBOX_STEP_MAPS:
        what = "cannot map the worker's ids into its user namespace";
        break;
    default:
        what = "cannot be set up";
    }
    char text[320];
    std::snprintf(text, sizeof text, "the worker's sandbox: %s", what);
    sys_fail_text(out, text, error);
}

char *sandbox_inside_path(const sandbox_plan *p, const char *path) {
    size_t jn = std::strlen(p->job_dir);
    if ((p->mask & SANDBOX_NAMESPACES) && std::strncmp(path, p->job_dir, jn) == 0 &&
        (path[jn] == 0 || path[jn] == '/')) {
        size_t rest = std::strlen(path + jn);
        size_t in = sizeof SANDBOX_JOB_DIR - 1;
        char *q = static_cast<char *>(std::malloc(in + rest + 1));
        if (q != nullptr) {
            std::memcpy(q, SANDBOX_JOB_DIR, in);
            std::memcpy(q + in, path + jn, rest + 1);
        }
        return q;
    }
    return strdup(path);
}

namespace {

// lchown of a tree the service made (no links are followed); depth-limited.
bool give_tree(int dirfd, uid_t uid, gid_t gid, int depth) {
    if (depth > 16)
        return false;
    int fd = dup(dirfd);
    if (fd < 0)
        return false;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (fchownat(dirfd, e->d_name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ok = sub >= 0 && give_tree(sub, uid, gid, depth + 1) && ok;
            if (sub >= 0)
                close(sub);
        }
    }
    closedir(d);
    return ok;
}

} // namespace

bool sandbox_give_job_dir(const sandbox_plan *p) {
    if (!p->switch_ids)
        return true;
    // Without its mount namespace the worker reaches the job directory by its real path:
    // the jobs directory above it must let the worker's user pass (not list).
    if (!(p->mask & SANDBOX_NAMESPACES)) {
        char *parent = dir_of(p->job_dir);
        bool passed = parent != nullptr && chmod(parent, 0711) == 0;
        std::free(parent);
        if (!passed)
            return false;
    }
    int fd = open(p->job_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fchown(fd, p->uid, p->gid) == 0 && give_tree(fd, p->uid, p->gid, 0);
    int e = errno;
    close(fd);
    errno = ok ? 0 : (e ? e : EPERM);
    return ok;
}

// --- the network block check and the start-up line -----------------------------------------

int sandbox_network_check(const config *c, dsc *line) {
    str_copy(line, DSC(""));
    dsc job, profile, out, reason, text;
    for (dsc *d : {&job, &profile, &out, &reason, &text})
        dsc_init(d);
    char probe_arg[32];
    std::snprintf(probe_arg, sizeof probe_arg, "network-probe:%u", unsigned(c->port));
    dsc probe;
    dsc_cstr(&probe, probe_arg);
    int verdict = -1;
    const char *why = nullptr;
    if (!job_create(c, &job) || !cond_ok(str_concat(&profile, &job, DSC("/profile"), nullptr)) ||
        !cond_ok(str_concat(&out, &job, DSC("/probe.txt"), nullptr))) {
        why = "no job directory for the probe could be made";
    } else {
        worker_settings ws;
        job_worker_settings(c, &ws);
        if (ws.timeout_sec > 30)
            ws.timeout_sec = 30;
        int r = worker_run(&ws, &profile, &probe, &out, &reason);
        // Written by the probe in its job directory: read as a regular file only.
        char buf[1024];
        i64 n = jobfs_read(&out, buf, sizeof buf - 1);
        buf[n > 0 ? n : 0] = 0;
        const char *ifs = std::strncmp(buf, "interfaces", 10) == 0 ? buf + 10 : nullptr;
        const char *nl = ifs ? std::strchr(ifs, '\n') : nullptr;
        if (r != WORKER_RUN_OK || nl == nullptr) {
            str_concat(&text, DSC("the probe did not run in a worker's sandbox: "), &reason,
                       nullptr);
        } else {
            dsc names;
            dsc_make(&names, const_cast<char *>(ifs), u64(nl - ifs));
            bool only_lo = names.length == 3 && std::memcmp(ifs, " lo", 3) == 0;
            bool reached = std::strncmp(nl + 1, "connect DONE", 12) == 0;
            char port[16];
            std::snprintf(port, sizeof port, "%u", unsigned(c->port));
            dsc port_d;
            dsc_cstr(&port_d, port);
            if (reached) {
                verdict = 0;
                str_concat(&text, DSC("a worker reached this server's port "), &port_d,
                           DSC(" on 127.0.0.1 from its sandbox"), nullptr);
            } else if (!only_lo) {
                verdict = 0;
                str_concat(&text, DSC("a worker sees the network interfaces"), &names, nullptr);
            } else {
                verdict = 1;
                str_concat(&text,
                           DSC("every worker runs in a network namespace of its own with only "
                               "its own loopback interface, and the probe could not reach this "
                               "server's port "),
                           &port_d, nullptr);
            }
        }
    }
    if (why != nullptr)
        dsc_cstr(&text, why);
    const dsc *lead = verdict == 1   ? DSC("network block of the worker in effect: ")
                      : verdict == 0 ? DSC("network block of the worker NOT in effect: ")
                                     : DSC("network block of the worker could not be verified: ");
    str_concat(line, lead, &text, nullptr);
    if (job.length > 0)
        sys_remove_tree(&job, nullptr);
    for (dsc *d : {&job, &profile, &out, &reason, &text})
        str_free(d);
    return verdict;
}

void sandbox_log_prepared(const config *c) {
    u32 mask = job_sandbox_mask(c);
    char who[80] = "the service's user";
    if (geteuid() == 0) {
        std::call_once(g_ids_once, find_ids);
        if (g_ids_found)
            std::snprintf(who, sizeof who, "the user %s", g_ids_name);
        else
            std::snprintf(who, sizeof who, "no one: there is neither a user dovrel nor nobody");
    }
    char line[400];
    int abi = landlock_abi();
    std::snprintf(
        line, sizeof line,
        "the workers' sandbox is prepared: network and user namespaces, %s; %s; %s; workers "
        "run as %s",
        (mask & SANDBOX_NAMESPACES) ? "mount, PID, IPC and UTS namespaces"
                                    : "no further namespaces (SandboxLowIntegrity 0)",
        (mask & SANDBOX_LANDLOCK)
            ? (abi >= 1 ? "Landlock" : "Landlock asked for, but this kernel has none")
            : "no Landlock (SandboxRestrictedSids 0)",
        (mask & SANDBOX_SECCOMP) ? "no_new_privs and the system call filter"
                                 : "no system call filter (SandboxMitigations 0)",
        who);
    log_write_z(abi >= 1 || !(mask & SANDBOX_LANDLOCK) ? LOG_LEVEL_INFO : LOG_LEVEL_WARN, line);
}
