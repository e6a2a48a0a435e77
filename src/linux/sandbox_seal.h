// The worker's own first act inside its sandbox (sandbox.h): what the service cannot do
// for it before execve.
//
// - execve and execveat: the service's filter must let the one execve that starts the
//   worker through, so the worker adds a second filter that ends it with SIGSYS at any
//   further execve. Filters stack and cannot be removed. Only when no_new_privs is set,
//   which the service sets exactly when SandboxMitigations is on.
// - The worker is the init of its PID namespace when the namespaces are on, and the
//   kernel drops signals an init sends itself without a handler: abort() would not end
//   it by SIGABRT. A handler that exits with code 3 keeps the service's wording of an
//   abort ("LibreOffice gave up").
// Header-only, so the worker and the test programs put in its place do the same.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#if defined(__x86_64__)
#define SANDBOX_SEAL_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define SANDBOX_SEAL_ARCH AUDIT_ARCH_AARCH64
#else
#error "the seal's filter names this machine's system call architecture"
#endif

inline void sandbox_seal_abort(int) {
    _exit(3);
}

// True when the seal holds (or was not asked for); false when a filter could not be set.
inline bool sandbox_seal() {
    if (getpid() == 1) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = sandbox_seal_abort;
        sigaction(SIGABRT, &sa, nullptr);
    }
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1)
        return true;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SANDBOX_SEAL_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}
