// SPDX-License-Identifier: MIT
#include "reboot_action.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "low_water.h"
#include "progress.h"
#include "shell_command.h"
#include "state_file.h"
#include "system_log.h"

namespace {
const char marker_path[] = "/plorn_etc/reboot_flag.txt";
const char marker_text[] = "1\n";
// Written aside, flushed, then renamed over the marker and flushed again:
// a cut or a kill at any moment leaves the marker whole, never truncated
// (on flash file systems a truncation can reach the flash before the
// write). The shell's pid names the file aside, as the listener and the
// application watch may both write the marker at once. Once its own is
// renamed and flushed, a writer removes what killed rewrites left aside;
// should that take the other writer's file before its rename, the marker
// that stands is already this writer's "1", flushed.
const char marker_fmt[] = "echo 1 > %1$s.$$ && sync && mv %1$s.$$ %1$s && sync; rm -f %1$s.[0-9]*";
const char reboot_cmd[] = "reboot";
// One line about the last restart the daemon decided: for the field, after
// the fact, where the system log is gone with the restart it explains.
const char record_path[] = "/plorn_etc/reboot_cause.txt";
// Its longest line, with every number at its widest, is under 100 bytes.
const size_t record_max = restart_record_max;
// The daemon's start, for the record's uptime.
timespec started_at;
// The marker's two syncs take a second or two on a loaded flash device.
// Past this the storage is hung: the marker is given up, and the restart
// that such a device needs goes ahead without it.
const unsigned int marker_deadline_s = 30;
// reboot only asks init; one that does not return is retried at the next
// occasion, as one that returns without a restart is.
const unsigned int reboot_deadline_s = 30;
// An init's shutdown ends the daemon within seconds (its stop script, or
// the kill of every process). Still running this long after reboot was
// asked, the device is not going down: reboot stuck in its sync() on a
// hung storage, or an init that did not act.
#define DIRECT_RESTART_AFTER_S 60
#define TEXT_OF(x) #x
#define TEXT(x) TEXT_OF(x)
const unsigned int direct_restart_after_s = DIRECT_RESTART_AFTER_S;
// Where the storage completed a write since the last look, the restart is
// put off this long, again and again, to this bound after reboot was
// asked.
#define DIRECT_RESTART_BOUND_S 120
const timespec storage_recheck = {30, 0};
const int storage_rechecks = (DIRECT_RESTART_BOUND_S - DIRECT_RESTART_AFTER_S) / 30;
// The storage's count of writes when reboot was first asked: set by the
// restarting threads, read by the alarm's handler.
std::atomic<uint32_t> written_at_arm(0);
static_assert(std::atomic<uint32_t>::is_always_lock_free, "read in a signal handler: single words");

// A second for syslogd to take the line and pass it on (to its console,
// file or remote host) before the machine goes.
const timespec line_pause = {1, 0};

// reboot(2) shuts every device down before the restart, and a driver that
// waits on a storage that does not answer (a flush that never completes)
// holds it there, and the calling thread with it. A child forked before
// the call then makes the kernel's emergency restart, SysRq's "b", which
// skips device shutdown: 4 s after the call it says so, and a second later
// it writes. Orderly first, as device shutdown puts some flash chips back
// in the mode the boot loader reads them in.
const timespec emergency_after = {4, 0};
const char sysrq_path[] = "/proc/sysrq-trigger";

void restart_in_emergency() {
    nanosleep(&emergency_after, nullptr);
    log_system_text(log_crit, "restarting with SysRq's b: reboot(2) did not restart within 4 s");
    nanosleep(&line_pause, nullptr);
    int fd = open(sysrq_path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t written = write(fd, "b", 1);
        (void)written;
    }
    _exit(fd >= 0 ? 0 : 1);
}

// The restart that needs neither a process nor init. Runs on the sampling
// loop's thread, the one that does not block the alarm: the other two may
// be the ones stuck. No sync() first: it could block on the hung storage
// that is why the device is still up, and the marker was flushed already.
// Put off while the storage still completes writes, 30 s at a time to
// the bound, the handler waiting in place: a shutdown that waits in its
// flush behind a slow storage then comes through, with what it was
// writing (the marker among it).
void restart_directly(int) {
    int saved = errno;
    uint32_t seen = written_at_arm.load();
    uint32_t written = storage_writes();
    int waits = 0;
    for (; written != seen && waits < storage_rechecks; ++waits) {
        seen = written;
        nanosleep(&storage_recheck, nullptr);
        written = storage_writes();
    }
    log_system_text(log_crit, waits == 0 ? "restarting directly with reboot(2): still running "
                                         TEXT(DIRECT_RESTART_AFTER_S) " s after reboot was asked"
                              : written == seen
                                  ? "restarting directly with reboot(2): still running, the storage no longer writing"
                                  : "restarting directly with reboot(2): still running "
                                    TEXT(DIRECT_RESTART_BOUND_S) " s after reboot was asked");
    nanosleep(&line_pause, nullptr);
    // No process to be had (memory exhausted): the orderly restart alone.
    pid_t emergency = fork();
    if (emergency == 0) restart_in_emergency();
    reboot(RB_AUTOBOOT);
    int err = errno;
    // Returned. Refused (no CAP_SYS_BOOT): whoever withheld it meant it, so
    // no emergency either; the loops go on, and the next occasion asks
    // again. Failed otherwise: the emergency goes ahead.
    if (emergency > 0) {
        if (err == EPERM) kill(emergency, SIGKILL);
        waitpid(emergency, nullptr, 0);
    }
    log_system_text(log_err, err == EPERM ? "reboot(2) refused: no CAP_SYS_BOOT" : "reboot(2) failed");
    errno = saved;
}

// Armed by the first restart handed over and not pushed back by the next:
// the bound counts from the first.
void arm_direct_restart() {
    unsigned int left = alarm(direct_restart_after_s);
    if (left != 0) {
        alarm(left);
        return;
    }
    written_at_arm.store(storage_writes());
}

// True once the marker is written and flushed: the storage answers.
bool write_marker() {
    // The format names the path four times; each sizeof counts a byte
    // more than the text, which leaves room for the terminator.
    char cmd[sizeof(marker_fmt) + 4 * sizeof(marker_path)];
    memset(cmd, 0, sizeof(cmd));
    int n = snprintf(cmd, sizeof(cmd), marker_fmt, marker_path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(cmd)) return false;
    file_id before = identify_file(marker_path);
    pid_t shell = 0;
    int ran = run_command(cmd, marker_deadline_s, &shell);
    if (ran == 2) {
        // Still writing at the bound (a storage slow behind other data):
        // the marker is put in place unflushed, so that the flush of the
        // shutdown that follows, or the storage's own writeback, carries
        // it; a marker left aside would be lost with the restart.
        char aside[96];
        memset(aside, 0, sizeof(aside));
        int len = snprintf(aside, sizeof(aside), "%s.%d", marker_path, static_cast<int>(shell));
        struct stat st;
        if (len > 0 && static_cast<size_t>(len) < sizeof(aside) && stat(aside, &st) == 0 &&
            st.st_size == static_cast<off_t>(sizeof(marker_text) - 1) && rename(aside, marker_path) == 0)
            puts("marker: put in place unflushed, the storage still writing at the bound");
        return false;
    }
    // Stuck: the storage hangs, and a write of the daemon's own would hang
    // this thread there too.
    if (ran == 1) return false;
    if (ran == 0 && rewrite_completed(marker_path, before, shell)) {
        // A low whose rewrite was running when this restart came, before
        // the shutdown kills it.
        store_pending_low();
        return true;
    }
    // No shell, or one that could not start sync or mv: the same steps
    // through the daemon's own calls, the lasting low first.
    puts(ran < 0 ? "marker: no shell could start, written by the daemon"
                 : "marker: the shell did not finish it, written by the daemon");
    store_pending_low();
    int err = write_state_file(marker_path, marker_text);
    if (err != 0) printf("marker not written, errno %d\n", err);
    return err == 0;
}

// A figure or the mark for the record: the number, or "none".
void put_kb(char (&out)[16], int32_t value, bool known) {
    memset(out, 0, sizeof(out));
    int n = known ? snprintf(out, sizeof(out), "%d", value) : -1;
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(out)) snprintf(out, sizeof(out), "none");
}

// The record of this restart, for whoever looks after it: written as the
// marker is, through the daemon's own calls (no shell, no flush of
// everything else). Only on a storage that has just taken the marker;
// still, should it hang now, the direct restart is armed already.
void write_record(const char* cause) {
    char figure[16];
    char mark[16];
    int32_t raised_by = low_memory_figure();
    put_kb(figure, raised_by, reboot_flag.load() == 1);
    int32_t stored = peek_low_water();
    put_kb(mark, stored, stored >= 0 && stored != low_water_empty);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[record_max + 1];
    memset(line, 0, sizeof(line));
    int n = snprintf(line, sizeof(line), "cause=%s figure=%s mark=%s uptime=%lu version=" CHECK_MEM_VERSION "\n",
                     cause, figure, mark, static_cast<unsigned long>(now.tv_sec - started_at.tv_sec));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(line)) return;
    int err = write_state_file(record_path, line);
    if (err != 0) printf("restart record not written, errno %d\n", err);
}
}  // namespace

void read_restart_record(char (&out)[restart_record_max + 1]) {
    memset(out, 0, sizeof(out));
    int fd = open(record_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(out, sizeof(out), errno == ENOENT ? "none recorded" : "unreadable");
        return;
    }
    size_t got = read_upto(fd, out, restart_record_max);
    close(fd);
    size_t len = 0;
    while (len < got && out[len] != '\n') {
        if (out[len] < ' ' || out[len] > '~') break;
        ++len;
    }
    if (len == 0 || len == got || out[len] != '\n') {
        memset(out, 0, sizeof(out));
        snprintf(out, sizeof(out), "unreadable");
        return;
    }
    out[len] = '\0';
    memset(out + len, 0, sizeof(out) - len);
}

void prepare_direct_restart() {
    clock_gettime(CLOCK_MONOTONIC, &started_at);
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = restart_directly;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &act, nullptr);
}

void reboot_with_marker(const char* cause) {
    bool answered = write_marker();
    arm_direct_restart();
    if (answered) write_record(cause);
    int status = 0;
    int ran = run_command(reboot_cmd, reboot_deadline_s, nullptr, &status);
    // Handed over, or stuck in its sync (the direct restart is armed).
    if (ran > 0 || (ran == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)) return;
    // reboot did not run, or did not ask init: its shell could not start,
    // died before it (a shell that crashes on a refused allocation), could
    // not run it (126, 127), or reboot itself failed. Ask init as reboot
    // itself does, with no sync of its own (the marker is flushed; init
    // syncs as it shuts down). BusyBox init and procd take SIGTERM as
    // "reboot".
    if (ran < 0) {
        puts("reboot: no shell could start, init asked with SIGTERM");
        log_system(log_err, "reboot could not start: init asked with SIGTERM");
    } else if (WIFSIGNALED(status)) {
        printf("reboot: its shell was killed by signal %d, init asked with SIGTERM\n", WTERMSIG(status));
        log_system(log_err, "reboot did not run (its shell was killed by signal %d): init asked with SIGTERM",
                   WTERMSIG(status));
    } else {
        printf("reboot: ended with status %d, init asked with SIGTERM\n", WEXITSTATUS(status));
        log_system(log_err, "reboot did not run (status %d): init asked with SIGTERM", WEXITSTATUS(status));
    }
    kill(1, SIGTERM);
}
