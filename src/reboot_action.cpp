// SPDX-License-Identifier: MIT
#include "reboot_action.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "last_resort.h"
#include "low_water.h"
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
// Stuck this long, the storage is hung: the marker is given up, and the
// restart that such a device needs comes directly, without it.
const unsigned int marker_deadline_s = 30;
// reboot only asks init; one that does not return is retried at the next
// occasion, as one that returns without a restart is.
const unsigned int reboot_deadline_s = 30;

// How the marker's write went.
enum class marker_end {
    written,      // written and flushed: the storage answers
    not_written,  // given up or refused, the storage answering all the same
    silent,       // its command was stuck while the storage held requests and completed none
};

// What a killed marker's shell left aside; the next marker's shell would
// remove it anyway.
void remove_aside(pid_t shell) {
    char aside[96];
    memset(aside, 0, sizeof(aside));
    int len = snprintf(aside, sizeof(aside), "%s.%d", marker_path, static_cast<int>(shell));
    if (shell > 0 && len > 0 && static_cast<size_t>(len) < sizeof(aside)) unlink(aside);
}

marker_end write_marker() {
    // The format names the path four times; each sizeof counts a byte
    // more than the text, which leaves room for the terminator.
    char cmd[sizeof(marker_fmt) + 4 * sizeof(marker_path)];
    memset(cmd, 0, sizeof(cmd));
    int n = snprintf(cmd, sizeof(cmd), marker_fmt, marker_path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(cmd)) return marker_end::not_written;
    file_id before = identify_file(marker_path);
    pid_t shell = 0;
    note_marker_running(true);
    command_end ran = run_command(cmd, marker_deadline_s, &shell);
    note_marker_running(false);
    if (ran == command_end::at_bound) {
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
        return marker_end::not_written;
    }
    // Stuck on a storage that holds requests and completes none: it
    // hangs, and a write of the daemon's own would hang this thread there
    // too.
    if (ran == command_end::stalled) return marker_end::silent;
    if (ran == command_end::ended && rewrite_completed(marker_path, before, shell)) {
        // A low whose rewrite was running when this restart came, before
        // the shutdown kills it.
        store_pending_low();
        return marker_end::written;
    }
    // No shell, one that could not start sync or mv, or a command stuck
    // on something else than the state storage (a sync that waits on
    // another device): the same steps through the daemon's own calls,
    // which flush these files only, the lasting low first.
    if (ran == command_end::stuck)
        puts("marker: its command was stuck, the storage not known to hang: written by the daemon");
    else
        puts(ran == command_end::not_started ? "marker: no shell could start, written by the daemon"
                                             : "marker: the shell did not finish it, written by the daemon");
    if (ran == command_end::stuck) remove_aside(shell);
    store_pending_low();
    int err = write_state_file(marker_path, marker_text);
    if (err != 0) printf("marker not written, errno %d\n", err);
    return err == 0 ? marker_end::written : marker_end::not_written;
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
// still, should it hang now, the last resort is armed already.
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

void note_daemon_start() { clock_gettime(CLOCK_MONOTONIC, &started_at); }

namespace {
// Hands the restart to reboot, or to init where reboot did not run.
void hand_over() {
    note_handed_over();
    int status = 0;
    command_end ran = run_command(reboot_cmd, reboot_deadline_s, nullptr, &status);
    // Handed over, or stuck in its sync (the last resort is armed).
    if (ran == command_end::stuck || ran == command_end::stalled || ran == command_end::at_bound ||
        (ran == command_end::ended && WIFEXITED(status) && WEXITSTATUS(status) == 0))
        return;
    // reboot did not run, or did not ask init: its shell could not start,
    // died before it (a shell that crashes on a refused allocation), could
    // not run it (126, 127), or reboot itself failed. Ask init as reboot
    // itself does, with no sync of its own (the marker is flushed; init
    // syncs as it shuts down). BusyBox init and procd take SIGTERM as
    // "reboot".
    if (ran == command_end::not_started) {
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
}  // namespace

void reboot_with_marker(const char* cause) {
    arm_last_resort(cause);
    marker_end marker = write_marker();
    if (marker == marker_end::silent) {
        // reboot's own sync and init's unmount would wait on it for good,
        // and init's shutdown would end the daemon, its last resort with it.
        if (last_resort_started()) {
            puts("marker: the storage completed nothing for 30 s, restarting directly");
            restart_now(cause);
            return;
        }
        // Nothing else would restart: reboot and init, however long they
        // wait on it.
        puts("marker: the storage completed nothing for 30 s, and no last resort: reboot asked all the same");
    }
    if (marker == marker_end::written) write_record(cause);
    hand_over();
}
