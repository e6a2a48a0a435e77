// The cluster lock file on Linux (common/sys_files.h): an open-file-description lock,
// fcntl F_OFD_SETLK, a write lock on byte 0 that is never waited for.
//
// Why OFD locks and not the classic POSIX ones: a POSIX lock belongs to the process, so a
// second open of the same file by another request thread of this service would be granted
// the lock it already has, and closing any descriptor of the file would drop it. An OFD
// lock belongs to the open file description: two opens conflict as two servers do, and
// the lock lives exactly as long as the description. On NFSv4 and SMB mounts the kernel
// hands the byte-range lock to the server, so the servers of a farm exclude each other
// too.
//
// The description must not reach a program the service starts: a copy there would keep
// the lock after the service ended without releasing it (a crash, a kill) for as long as
// the program runs. So the file is opened close-on-exec (and the workers close every
// descriptor above 2 before they run); and the release unlocks the byte before it closes,
// so a copy in a child that has not reached its exec yet does not keep it either.
//
// A file created here gets mode 0660 even under a tighter umask, so every server of the
// farm running as the service's group can open it for writing; an existing file is opened
// as it is. Symbolic links are not followed: the directory's files are the servers' own.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/sys_files.h"
#include "linux/sysplat.h"

struct cluster_lock {
    int fd;
};

namespace {

constexpr mode_t LOCK_FILE_MODE = 0660;
constexpr int LOCK_FLAGS = O_RDWR | O_CLOEXEC | O_NOFOLLOW;

// Opens the file, creating it with its mode when missing; -1 with errno otherwise.
int open_lock_file(const char *z) {
    for (int tries = 0; tries < 2; tries++) {
        int fd = open(z, LOCK_FLAGS | O_CREAT | O_EXCL, LOCK_FILE_MODE);
        if (fd >= 0) {
            fchmod(fd, LOCK_FILE_MODE); // the umask may have taken the group's bits
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = open(z, LOCK_FLAGS);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        // Removed between the two opens: create it again.
    }
    return -1;
}

} // namespace

int sys_lock_file_take(const dsc *path, cluster_lock **out, int *error) {
    DSC_CHECK(path);
    *out = nullptr;
    *error = 0;
    char z[SYS_PATH_MAX];
    if (!sys_path_z(z, path)) {
        *error = ENAMETOOLONG;
        return SYS_LOCK_NO_OPEN;
    }
    int fd = open_lock_file(z);
    if (fd < 0) {
        *error = errno;
        return SYS_LOCK_NO_OPEN;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int e = errno;
        close(fd);
        if (e == EAGAIN || e == EACCES)
            return SYS_LOCK_HELD;
        *error = e; // ENOLCK from a file server without locks, for one
        return SYS_LOCK_NO_OPEN;
    }
    auto *l = static_cast<cluster_lock *>(std::malloc(sizeof(cluster_lock)));
    if (!l) {
        close(fd); // the lock goes with the description
        *error = ENOMEM;
        return SYS_LOCK_NO_OPEN;
    }
    l->fd = fd;
    *out = l;
    return SYS_LOCK_TAKEN;
}

void sys_lock_file_release(cluster_lock *l) {
    if (!l)
        return;
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fcntl(l->fd, F_OFD_SETLK, &fl); // the close would drop it too; unlocking says so first
    close(l->fd);
    std::free(l);
}
