// SPDX-License-Identifier: MIT
/* A kernel whose orderly restart never ends, on the emulated device: as
 * the kernel's init (rdinit=), installs a seccomp filter that hands every
 * reboot(2) that asks for a restart to a listener that never answers, so that the caller waits in
 * the kernel for good, as behind a driver whose shutdown waits on a
 * storage that does not answer. A child keeps the listener open; then
 * BusyBox init runs as usual, every process under the filter. Only the
 * emergency restart (SysRq's b) still restarts the machine.
 *
 * Usage (as pid 1): heldreboot [INIT ARGS...]   init's arguments pass on */
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

int main(int argc, char** argv) {
    (void)argc;
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_MIPSEL, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL), /* no other ABI on this device */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_reboot, 0, 3),
        /* The restart only: init's own reboot(RB_DISABLE_CAD) at its
         * start goes through. The command's low word, little endian. */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RB_AUTOBOOT, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof(filter) / sizeof(filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        perror("heldreboot: no_new_privs");
        return 1;
    }
    long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    if (listener < 0) {
        perror("heldreboot: cannot install the filter");
        return 1;
    }
    pid_t keeper = fork();
    if (keeper == 0) {
        /* Holds the listener and never reads it; init's kill of every
         * process at its own shutdown would end it, and the held calls
         * would then fail with ENOSYS. */
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        for (;;) pause();
    }
    close((int)listener);
    fprintf(stderr, "heldreboot: every reboot(2) that restarts is held for good; exec /sbin/init\n");
    argv[0] = "/sbin/init";
    execv(argv[0], argv);
    perror("heldreboot: exec");
    return 127;
}
