// SPDX-License-Identifier: MIT
#include "last_resort.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "storage_activity.h"
#include "system_log.h"

namespace {
// The kernel's futex operations (linux/futex.h, which a C library's own
// headers need not carry), private to this process.
const int futex_wait_private = 0 | 128;
const int futex_wake_private = 1 | 128;
const char diskstats_path[] = "/proc/diskstats";
const char vmstat_path[] = "/proc/vmstat";
const char sysrq_path[] = "/proc/sysrq-trigger";
// An init's shutdown ends the daemon within seconds (its stop script, or
// the kill of every process). Still running this long after reboot was
// asked, or after the decision where it was not (yet), the device is not
// going down: reboot stuck in its sync() on a hung storage, an init that
// did not act, or a thread held in the kernel before it could ask.
const int32_t deadline_after_s = 60;
// While the storage completed a write within this, or the marker's command
// still works (it is waited for while it does, to its bound), the restart
// is put off this long, again and again: a shutdown whose flush waits
// behind a slow storage then comes through, with what it was writing (the
// marker among it). To this bound after reboot was first asked, or, where
// it never was, after the decision (the marker's 120 s, then as much
// again).
const int32_t storage_window_s = 30;
const int32_t bound_after_hand_over_s = 120;
const int32_t bound_after_decision_s = 240;
// A device that holds requests and completes none for this long has
// stopped answering, and will complete no flush of the shutdown's either;
// as long as the marker's deadline.
const int32_t stalled_for_s = 30;
// The application watch reads its check file itself, a look-up that a
// storage which stopped answering holds for good, before any decision.
// Held this long, the storage quiet as long, the listing counts as failed.
// Looked at this often while nothing is decided: one wake-up a period.
const int32_t check_file_stuck_s = 30;
const long watch_look_s = 30;
const timespec look_pause = {1, 0};
// A second for syslogd to take the line and pass it on (to its console,
// file or remote host) before the machine goes.
const timespec line_pause = {1, 0};
// reboot(2) shuts every device down before the restart, and a driver that
// waits on a storage that does not answer (a flush that never completes)
// holds it there, and the calling thread with it. SysRq's "b", the
// kernel's emergency restart, skips device shutdown. Orderly first, as
// device shutdown puts some flash chips back in the mode the boot loader
// reads them in.
const timespec emergency_after = {4, 0};
// How much of each thread's stack is read in and locked at its start, below
// its body's frame: the last road went 2.4 KiB deep on the device.
const size_t stack_locked = 8 * 1024;

// Opened at start: when the restart comes, nothing is opened.
int diskstats_fd = -1;
int vmstat_fd = -1;
int sysrq_fd = -1;
int log_fd = -1;

// The decision that armed the last resort. claimed goes first, so that of
// two decisions at once only one writes the others; decided_at_s last, as
// the thread waits on it (0: not armed; else monotonic seconds).
std::atomic<int32_t> claimed(0);
std::atomic<const char*> armed_cause(nullptr);
std::atomic<int32_t> decided_at_s(0);
std::atomic<int32_t> handed_over_at_s(0);
std::atomic<int32_t> urgent(0);
// The marker's command of the decision that armed it, running now. Only
// that decision's: a later one's marker, which may well work for long,
// must not put off the first one's restart.
std::atomic<int32_t> markers_running(0);
thread_local bool armed_here = false;
// Since when the application watch has been in a look-up or read of its
// check file; 0 while it is not.
std::atomic<int32_t> check_file_since(0);
// When reboot(2) was called, for the emergency thread: 0 while it was not.
std::atomic<int32_t> reboot_called_at_s(0);
std::atomic<int32_t> threads_started(0);
static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free,
              "single words on every target: one futex word, no lock");

// Seconds, at least 1, so that 0 means "not set".
int32_t monotonic_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec > 0 ? static_cast<int32_t>(ts.tv_sec) : 1;
}

// Waits, without a timeout (so no time layout differs between C
// libraries), until the word is no longer 0.
void wait_while_zero(std::atomic<int32_t>* word) {
    while (word->load() == 0) syscall(SYS_futex, reinterpret_cast<int32_t*>(word), futex_wait_private, 0, nullptr, nullptr, 0);
}

// The same, or until timeout_s have passed. The futex call's own time
// layout: two longs, on 32-bit targets too.
void wait_while_zero(std::atomic<int32_t>* word, long timeout_s) {
    struct {
        long tv_sec;
        long tv_nsec;
    } timeout = {timeout_s, 0};
    if (word->load() == 0)
        syscall(SYS_futex, reinterpret_cast<int32_t*>(word), futex_wait_private, 0, &timeout, nullptr, 0);
}

void wake(std::atomic<int32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(word), futex_wake_private, INT_MAX, nullptr, nullptr, 0);
}

void say(int level, const char* text) { log_system_text_on(log_fd, level, text); }

// The pages below this frame that the last road will use, read in and
// kept now: faulted in for the first time on the worst day, each would
// need a free page.
void lock_stack_below_here() {
    char here = 0;
    uintptr_t top = reinterpret_cast<uintptr_t>(&here);
    // The kernel rounds the range out to whole pages.
    mlock(reinterpret_cast<void*>(top - stack_locked), stack_locked + 1);
}

// The reason for the restart, once one is there; nullptr while the
// storage still writes, or before the deadline.
struct watch_state {
    int32_t decided;
    storage_seen last;
    int32_t wrote_at;
    int32_t stalled_since;
    int32_t put_off_until;  // 0 until first put off
};

const char* reason_now(watch_state* w) {
    // Known already: no read of the kernel's counts, which may itself wait
    // for memory.
    if (urgent.load() != 0) return "the marker's write completed nothing within 30 s";
    int32_t now = monotonic_s();
    storage_seen seen = look_at_storage(diskstats_fd, vmstat_fd);
    if (wrote_between(w->last, seen, false)) w->wrote_at = now;
    if (!stalled_between(w->last, seen)) w->stalled_since = now;
    w->last = seen;
    if (now - w->stalled_since >= stalled_for_s) return "the storage of /plorn_etc completed nothing for 30 s";
    int32_t handed = handed_over_at_s.load();
    int32_t due = (handed != 0 ? handed : w->decided) + deadline_after_s;
    if (now < due || now < w->put_off_until) return nullptr;
    int32_t bound = handed != 0 ? handed + bound_after_hand_over_s : w->decided + bound_after_decision_s;
    bool writing = now - w->wrote_at < storage_window_s;
    if ((writing || markers_running.load() > 0) && now < bound) {
        w->put_off_until = now + storage_window_s < bound ? now + storage_window_s : bound;
        return nullptr;
    }
    if (w->put_off_until == 0)
        return handed != 0 ? "still running 60 s after reboot was asked"
                           : "still running 60 s after the restart was decided";
    if (now >= bound) return handed != 0 ? "still running 120 s after reboot was asked"
                                         : "still running 240 s after the restart was decided";
    return "still running, the storage no longer writing";
}

// Until a decision: every watch_look_s, whether the application watch is
// held in a look-up or read of its check file on a storage that completes
// nothing; that decision then made here, the line said here.
void wait_for_decision() {
    storage_seen before = look_at_storage(diskstats_fd, vmstat_fd);
    int32_t before_at = monotonic_s();
    while (decided_at_s.load() == 0) {
        wait_while_zero(&decided_at_s, watch_look_s);
        int32_t now = monotonic_s();
        if (decided_at_s.load() != 0 || now - before_at < check_file_stuck_s) continue;
        storage_seen seen = look_at_storage(diskstats_fd, vmstat_fd);
        // A read completed is an answer too: a slow storage is no hung one.
        bool quiet = !answered_between(before, seen);
        before = seen;
        before_at = now;
        int32_t since = check_file_since.load();
        if (since == 0 || now - since < check_file_stuck_s || !quiet) continue;
        say(log_err, "restarting: no process listing (its file did not answer within 30 s)");
        arm_last_resort("listing");
    }
}

// After a reboot(2) that returned: the next decision arms it again.
void disarm() {
    decided_at_s.store(0);
    urgent.store(0);
    claimed.store(0);
}
}  // namespace

void prepare_last_resort() {
    diskstats_fd = open(diskstats_path, O_RDONLY | O_CLOEXEC);
    vmstat_fd = open(vmstat_path, O_RDONLY | O_CLOEXEC);
    sysrq_fd = open(sysrq_path, O_WRONLY | O_CLOEXEC);
    log_fd = open_system_log();
}

void arm_last_resort(const char* cause) {
    int32_t free_slot = 0;
    armed_here = claimed.compare_exchange_strong(free_slot, 1);
    if (!armed_here) return;
    urgent.store(0);
    handed_over_at_s.store(0);
    armed_cause.store(cause);
    decided_at_s.store(monotonic_s());
    wake(&decided_at_s);
}

void note_handed_over() {
    int32_t none = 0;
    handed_over_at_s.compare_exchange_strong(none, monotonic_s());
}

void note_check_file(bool inside) { check_file_since.store(inside ? monotonic_s() : 0); }

void note_marker_running(bool running) {
    if (armed_here) markers_running.fetch_add(running ? 1 : -1);
}

void note_last_resort_started() { threads_started.store(1); }
bool last_resort_started() { return threads_started.load() != 0; }

void restart_now(const char* cause) {
    arm_last_resort(cause);
    urgent.store(1);
}

void* last_resort_thread(void*) {
    lock_stack_below_here();
    for (;;) {
        wait_for_decision();
        watch_state w;
        memset(&w, 0, sizeof(w));
        w.decided = decided_at_s.load();
        w.last = look_at_storage(diskstats_fd, vmstat_fd);
        // What the storage did before the decision is not this watch's:
        // it starts as quiet.
        w.wrote_at = w.decided - storage_window_s;
        w.stalled_since = monotonic_s();
        const char* reason = nullptr;
        while (reason == nullptr) {
            nanosleep(&look_pause, nullptr);
            reason = reason_now(&w);
        }
        // No sync() first: it would wait on the storage that may be why
        // the device is still up, and the marker was flushed if it could be.
        // The longest reason and cause take about 100 bytes; a line cut
        // short would still go.
        char line[160];
        memset(line, 0, sizeof(line));
        const char* cause = armed_cause.load();
        int n = snprintf(line, sizeof(line), "restarting directly with reboot(2): %s (%s)", reason,
                         cause != nullptr ? cause : "unknown");
        say(log_crit, n > 0 ? line : reason);
        nanosleep(&line_pause, nullptr);
        reboot_called_at_s.store(monotonic_s());
        wake(&reboot_called_at_s);
        reboot(RB_AUTOBOOT);
        int err = errno;
        // Returned. Refused (no CAP_SYS_BOOT): whoever withheld it meant
        // it, so no emergency either; the loops go on, and the next
        // decision arms the last resort again. Failed otherwise: the
        // emergency goes ahead.
        if (err == EPERM) reboot_called_at_s.store(0);
        say(log_err, err == EPERM ? "reboot(2) refused: no CAP_SYS_BOOT" : "reboot(2) failed");
        disarm();
    }
    return nullptr;
}

void* emergency_thread(void*) {
    lock_stack_below_here();
    for (;;) {
        wait_while_zero(&reboot_called_at_s);
        int32_t called = reboot_called_at_s.load();
        nanosleep(&emergency_after, nullptr);
        if (reboot_called_at_s.load() != called) continue;
        say(log_crit, sysrq_fd >= 0 ? "restarting with SysRq's b: reboot(2) did not restart within 4 s"
                                    : "reboot(2) did not restart within 4 s, and SysRq could not be opened");
        nanosleep(&line_pause, nullptr);
        if (reboot_called_at_s.load() != called) continue;
        if (sysrq_fd >= 0) {
            ssize_t written = write(sysrq_fd, "b", 1);
            (void)written;
        }
        // Still here: no SysRq in this kernel, or not a real one.
        int32_t expected = called;
        reboot_called_at_s.compare_exchange_strong(expected, 0);
    }
    return nullptr;
}
