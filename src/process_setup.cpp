// SPDX-License-Identifier: MIT
#include "process_setup.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
// Signals that would end the daemon with no one to notice: a stray
// SIGHUP from a closing session, SIGUSR1 or SIGUSR2 sent to the wrong
// process, SIGPIPE from a write whose reader went.
const int stray_signals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE};

// Its memory is fixed (no heap of its own; nothing grows from period to
// period), so it has nothing to give back: the OOM killer would take it
// first among the small processes once the largest is shielded, and the
// device would lose the remedy at the moment it is needed.
const char oom_score_path[] = "/proc/self/oom_score_adj";
const char oom_adj_path[] = "/proc/self/oom_adj";  // before Linux 2.6.36
const char daemon_oom_score[] = "-1000";
const char daemon_oom_adj[] = "-17";
const char command_oom_score[] = "0";

// Each loaded segment of the daemon and of its C library (code, constants,
// data): read in now, while the storage that holds them answers, and kept.
// A clean page of code is the first thing reclaim drops, and the last
// resort runs for the first time on the worst day: a page it faults in
// then comes from a flash that may not answer.
int lock_segments(dl_phdr_info* info, size_t, void* failed) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        // The kernel rounds the range out to whole pages.
        if (mlock(reinterpret_cast<void*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz) != 0)
            *static_cast<int*>(failed) = errno;
    }
    return 0;
}

void set_action(int sig, void (*action)(int)) {
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = action;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
}

void unblock_all() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool write_text(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t len = strlen(text);
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    close(fd);
    return ok;
}
}  // namespace

void setup_daemon_process() {
    // Whatever the starter ignored, blocked or caught: a SIGTERM blocked
    // or ignored there would make stop powerless, and a SIGCHLD ignored
    // there would reap every command before its end was seen.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) set_action(sig, SIG_DFL);
    }
    for (int sig : stray_signals) set_action(sig, SIG_IGN);
    unblock_all();
    if (!write_text(oom_score_path, daemon_oom_score) && !write_text(oom_adj_path, daemon_oom_adj))
        puts("cannot lower the OOM killer's score");
}

void setup_command_process() {
    for (int sig : stray_signals) set_action(sig, SIG_DFL);
    unblock_all();
    // A shell left at -1000 that then took memory could never be killed.
    if (!write_text(oom_score_path, command_oom_score)) write_text(oom_adj_path, command_oom_score);
}

int lock_daemon_memory() {
    // Whatever is resident now and every page faulted in later (a stack as
    // it deepens), not read in ahead: with that, the main thread's stack
    // and the commands' threads' would be read in whole. Linux before 4.4
    // knows no MCL_ONFAULT: there, only the segments below are locked.
    int failed = mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0 || errno == EINVAL ? 0 : errno;
    dl_iterate_phdr(lock_segments, &failed);
    if (failed != 0) printf("cannot lock the daemon's pages in memory, errno %d\n", failed);
    return failed;
}

int keep_from_children(void* start, size_t bytes) {
    return madvise(start, bytes, MADV_DONTFORK) == 0 ? 0 : errno;
}

void lock_stack_below(size_t bytes) {
    char here = 0;
    uintptr_t at = reinterpret_cast<uintptr_t>(&here);
    // The kernel rounds the range out to whole pages.
    mlock(reinterpret_cast<void*>(at - bytes), bytes + 1);
}
