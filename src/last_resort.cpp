// SPDX-License-Identifier: MIT
#include "last_resort.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include "process_setup.h"
#include "storage_activity.h"
#include "system_log.h"
#include "word_wait.h"

namespace {
const char diskstats_path[] = "/proc/diskstats";
const char sysrq_path[] = "/proc/sysrq-trigger";
const char dev_path[] = "/dev";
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
// marker among it). To this bound after reboot was first asked, and never
// past the bound after the decision, however late that was (the marker's
// 120 s, then as much again).
const int32_t storage_window_s = 30;
const int32_t bound_after_hand_over_s = 120;
const int32_t bound_after_decision_s = 240;
// A storage that holds requests and completes none for this long has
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
int sysrq_fd = -1;
int log_fd = -1;
bool dev_in_ram = false;

// The kinds of an armed decision, beside its number in one word.
const int32_t kind_mask = 3;
const int32_t kind_free = 0;      // nothing armed
const int32_t kind_cause = 1;     // a cause (a request, the application, the listing)
const int32_t kind_held = 2;      // the application watch's look-up held: withdrawn if it returns first
int32_t number_of(int32_t word) { return word >> 2; }
int32_t kind_of(int32_t word) { return word & kind_mask; }
int32_t make_claim(int32_t number, int32_t kind) { return (number << 2) | kind; }

// Every word the last resort's threads write, or read from the others:
// alone in their pages, kept from the commands' forks.
struct alignas(kept_page) last_resort_words {
    // The decision that armed the last resort, as one word, so that
    // arming, keeping, withdrawing and committing it are each one
    // compare-and-swap: the decision's number (counted up at each arming)
    // and its kind.
    std::atomic<int32_t> claim;
    // Written by the decision that armed, before it publishes its number
    // in words.armed_number, the word the thread waits on.
    std::atomic<const char*> armed_cause;
    std::atomic<int32_t> decided_at_s;
    std::atomic<int32_t> handed_over_at_s;
    std::atomic<int32_t> armed_number;
    // The number of a decision whose marker completed nothing.
    std::atomic<int32_t> urgent_number;
    // The marker's command of the decision that armed it, running now.
    // Only that decision's: a later one's marker, which may well work for
    // long, must not put off the first one's restart.
    std::atomic<int32_t> markers_running;
    // Since when the application watch has been in a look-up or read of
    // its check file; 0 while it is not.
    std::atomic<int32_t> check_file_since;
    // The reboot(2) call under way, by its number (counted up at each
    // call), for the emergency thread; 0 while none is, or once one was
    // refused.
    std::atomic<int32_t> reboot_call;
    std::atomic<int32_t> threads_started;
};
last_resort_words words;
thread_local int32_t armed_here = 0;  // the number this thread armed
thread_local bool marker_counted = false;
static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free,
              "single words on every target: one futex word, no lock");

// Seconds, at least 1, so that 0 means "not set".
int32_t monotonic_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec > 0 ? static_cast<int32_t>(ts.tv_sec) : 1;
}

void say(int level, const char* text) { log_system_text_on(log_fd, level, text, dev_in_ram); }

// Arms the last resort for a decision of this kind, unless one is armed:
// then a cause keeps a held look-up's decision from being withdrawn, and
// takes it over (its marker and its hand-over count, its time stands).
// True when this call armed it.
bool arm(const char* cause, int32_t kind) {
    for (;;) {
        int32_t was = words.claim.load();
        if (kind_of(was) == kind_cause || (kind_of(was) == kind_held && kind == kind_held)) return false;
        if (kind_of(was) == kind_held) {
            if (!words.claim.compare_exchange_strong(was, make_claim(number_of(was), kind_cause))) continue;
            armed_here = number_of(was);
            words.armed_cause.store(cause);
            return false;
        }
        int32_t number = number_of(was) + 1;
        if (!words.claim.compare_exchange_strong(was, make_claim(number, kind))) continue;
        armed_here = number;
        words.urgent_number.store(0);
        words.handed_over_at_s.store(0);
        words.armed_cause.store(cause);
        words.decided_at_s.store(monotonic_s());
        words.armed_number.store(number);
        wake_all(&words.armed_number);
        return true;
    }
}

// The decision numbered number is still armed (not withdrawn, not
// disarmed, not followed by another).
bool still_armed(int32_t number) {
    int32_t now = words.claim.load();
    return number_of(now) == number && kind_of(now) != kind_free;
}

bool armed_by_this_thread() { return armed_here != 0 && still_armed(armed_here); }

// From here on the restart goes, whatever returns: a held look-up's
// decision can no longer be withdrawn. False where it was, or where it
// is no longer armed.
bool commit(int32_t number) {
    for (;;) {
        int32_t was = words.claim.load();
        if (number_of(was) != number || kind_of(was) == kind_free) return false;
        if (kind_of(was) == kind_cause || words.claim.compare_exchange_strong(was, make_claim(number, kind_cause)))
            return true;
    }
}

// After a reboot(2) that returned: the next decision arms it again.
void disarm(int32_t number) {
    int32_t was = make_claim(number, kind_cause);
    words.claim.compare_exchange_strong(was, make_claim(number, kind_free));
}

// The reason for the restart, once one is there; nullptr while the
// storage still writes, or before the deadline.
struct watch_state {
    int32_t number;
    int32_t decided;
    storage_seen last;
    int32_t wrote_at;
    int32_t stalled_since;
    int32_t put_off_until;  // 0 until first put off
};

const char* reason_now(watch_state* w) {
    // Known already: no read of the kernel's counts, which may itself wait
    // for memory.
    if (words.urgent_number.load() == w->number) return "the marker's write completed nothing within 30 s";
    int32_t now = monotonic_s();
    storage_seen seen = look_at_storage(diskstats_fd, true);
    if (wrote_between(w->last, seen, false)) w->wrote_at = now;
    if (!stalled_between(w->last, seen)) w->stalled_since = now;
    w->last = seen;
    if (now - w->stalled_since >= stalled_for_s)
        return seen.flash ? "the flash of /plorn_etc answered no read for 30 s"
                          : "the storage of /plorn_etc completed nothing for 30 s";
    int32_t handed = words.handed_over_at_s.load();
    int32_t last_bound = w->decided + bound_after_decision_s;
    int32_t due = (handed != 0 ? handed : w->decided) + deadline_after_s;
    int32_t bound = handed != 0 ? handed + bound_after_hand_over_s : last_bound;
    if (due > last_bound) due = last_bound;
    if (bound > last_bound) bound = last_bound;
    if (now < due || now < w->put_off_until) return nullptr;
    bool writing = now - w->wrote_at < storage_window_s;
    if ((writing || words.markers_running.load() > 0) && now < bound) {
        w->put_off_until = now + storage_window_s < bound ? now + storage_window_s : bound;
        return nullptr;
    }
    if (now >= last_bound) return "still running 240 s after the restart was decided";
    if (w->put_off_until == 0)
        return handed != 0 ? "still running 60 s after reboot was asked"
                           : "still running 60 s after the restart was decided";
    if (now >= bound) return "still running 120 s after reboot was asked";
    return "still running, the storage no longer writing";
}

// Until a decision, past the one numbered handled: its number. Meanwhile,
// every watch_look_s, whether the application watch is held in a look-up
// or read of its check file on a storage that completes nothing; that
// decision then made here, armed before its line.
int32_t wait_for_decision(int32_t handled) {
    storage_seen before = look_at_storage(diskstats_fd, false);
    int32_t before_at = monotonic_s();
    for (;;) {
        int32_t published = words.armed_number.load();
        if (published != handled) {
            if (still_armed(published)) return published;
            handled = published;  // withdrawn before this thread saw it
        }
        wait_while_equal(&words.armed_number, handled, watch_look_s);
        int32_t now = monotonic_s();
        if (words.armed_number.load() != handled || now - before_at < check_file_stuck_s) continue;
        int32_t since = words.check_file_since.load();
        // A read of the flash only while the watch is held: it has
        // answered by the next look, or it has not.
        storage_seen seen = look_at_storage(diskstats_fd, since != 0);
        // A read completed is an answer too: a slow storage is no hung one.
        bool quiet = !answered_between(before, seen);
        before = seen;
        before_at = now;
        if (since == 0 || now - since < check_file_stuck_s || !quiet) continue;
        if (arm("listing", kind_held))
            say(log_err, "restarting: no process listing (its file did not answer within 30 s)");
    }
}
}  // namespace

void prepare_last_resort() {
    keep_from_children(&words, sizeof(words));
    diskstats_fd = open(diskstats_path, O_RDONLY | O_CLOEXEC);
    sysrq_fd = open(sysrq_path, O_WRONLY | O_CLOEXEC);
    log_fd = open_system_log();
    connect_system_log(log_fd);
    // Where /dev is in RAM, its lines may look /dev/log up again.
    dev_in_ram = in_ram(dev_path);
}

void arm_last_resort(const char* cause) { arm(cause, kind_cause); }

void note_handed_over() {
    if (!armed_by_this_thread()) return;
    int32_t none = 0;
    words.handed_over_at_s.compare_exchange_strong(none, monotonic_s());
}

void note_check_file(bool inside) { words.check_file_since.store(inside ? monotonic_s() : 0); }

bool withdraw_held_lookup() {
    int32_t was = words.claim.load();
    return kind_of(was) == kind_held && words.claim.compare_exchange_strong(was, make_claim(number_of(was), kind_free));
}

void note_marker_running(bool running) {
    if (running && armed_by_this_thread()) {
        words.markers_running.fetch_add(1);
        marker_counted = true;
    } else if (!running && marker_counted) {
        words.markers_running.fetch_sub(1);
        marker_counted = false;
    }
}

void note_last_resort_started() { words.threads_started.store(1); }
bool last_resort_started() { return words.threads_started.load() != 0; }

void restart_now(const char* cause) {
    arm_last_resort(cause);
    int32_t armed = words.claim.load();
    if (kind_of(armed) != kind_free) words.urgent_number.store(number_of(armed));
}

void* last_resort_thread(void*) {
    lock_stack_below(stack_locked);
    int32_t handled = 0;
    int32_t calls = 0;
    for (;;) {
        int32_t number = wait_for_decision(handled);
        handled = number;
        watch_state w;
        memset(&w, 0, sizeof(w));
        w.number = number;
        w.decided = words.decided_at_s.load();
        w.last = look_at_storage(diskstats_fd, true);
        // What the storage did before the decision is not this watch's:
        // it starts as quiet.
        w.wrote_at = w.decided - storage_window_s;
        w.stalled_since = monotonic_s();
        const char* reason = nullptr;
        while (reason == nullptr && still_armed(number)) {
            nanosleep(&look_pause, nullptr);
            reason = reason_now(&w);
        }
        if (reason == nullptr) continue;  // withdrawn
        // No sync() first: it would wait on the storage that may be why
        // the device is still up, and the marker was flushed if it could be.
        // The longest reason and cause take about 100 bytes; a line cut
        // short would still go.
        char line[160];
        memset(line, 0, sizeof(line));
        const char* cause = words.armed_cause.load();
        int n = snprintf(line, sizeof(line), "restarting directly with reboot(2): %s (%s)", reason,
                         cause != nullptr ? cause : "unknown");
        say(log_crit, n > 0 ? line : reason);
        nanosleep(&line_pause, nullptr);
        if (!commit(number)) continue;  // withdrawn during the line's second
        calls = calls < INT32_MAX ? calls + 1 : 1;
        words.reboot_call.store(calls);
        wake_all(&words.reboot_call);
        reboot(RB_AUTOBOOT);
        int err = errno;
        // Returned. Refused (no CAP_SYS_BOOT): whoever withheld it meant
        // it, so no emergency either; the loops go on, and the next
        // decision arms the last resort again. Failed otherwise: the
        // emergency goes ahead.
        if (err == EPERM) words.reboot_call.store(0);
        say(log_err, err == EPERM ? "reboot(2) refused: no CAP_SYS_BOOT" : "reboot(2) failed");
        disarm(number);
    }
    return nullptr;
}

void* emergency_thread(void*) {
    lock_stack_below(stack_locked);
    for (;;) {
        // The call's number, read once: a refusal between two reads of
        // the word would otherwise pass for a call still under way.
        int32_t called = words.reboot_call.load();
        if (called == 0) {
            wait_while_equal(&words.reboot_call, 0);
            continue;
        }
        nanosleep(&emergency_after, nullptr);
        if (words.reboot_call.load() != called) continue;
        say(log_crit, sysrq_fd >= 0 ? "restarting with SysRq's b: reboot(2) did not restart within 4 s"
                                    : "reboot(2) did not restart within 4 s, and SysRq could not be opened");
        nanosleep(&line_pause, nullptr);
        if (words.reboot_call.load() == called && sysrq_fd >= 0) {
            ssize_t written = write(sysrq_fd, "b", 1);
            (void)written;
        }
        // Still here: no SysRq in this kernel, or not a real one.
        int32_t expected = called;
        words.reboot_call.compare_exchange_strong(expected, 0);
    }
    return nullptr;
}
