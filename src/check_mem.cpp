// SPDX-License-Identifier: MIT
// Supervision daemon: low-water memory mark, reboot requests granted once
// memory ran low, and a restart when the application is gone.

#include <pthread.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "app_watch.h"
#include "flash_probe.h"
#include "last_resort.h"
#include "low_water.h"
#include "mem_sample.h"
#include "process_setup.h"
#include "reboot_action.h"
#include "request_listener.h"
#include "storage_activity.h"
#include "system_log.h"

namespace {
const unsigned int sample_period_s = 30;
// Each thread's stack, where the C library would give the stack limit
// (glibc: 8 MiB each, all of it committed, and charged again for every
// command's fork under strict overcommit). The deepest the listener or
// the application watch went on the device, on its roads to a restart,
// was 5.1 KiB with musl, its own descriptor included: this is six times
// that. glibc on MIPS takes no less than 128 KiB, where they went 9.8 KiB
// deep. The last resort's two threads go 2.4 KiB deep at most. Sanitizers'
// runtimes put frames and state of their own on a thread's stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t thread_stack_size = 64 * 1024;
const size_t last_resort_stack_size = 64 * 1024;
#else
const size_t thread_stack_size = 32 * 1024;
const size_t last_resort_stack_size = 16 * 1024;
#endif
// One daemon at a time, however it is started: two would race on the check
// file, one truncating it between the other's capture and read, and that
// one would restart a healthy device. An flock on a file in root's state
// directory, itself root's with mode 0600: no other user can create or
// open it, so none can take the lock first (any process could bind an
// abstract socket's name). The kernel drops the lock when its holder ends,
// however it ends: nothing stale survives a crash or a power cut.
const char instance_lock_path[] = "/plorn_etc/check_mem.lock";

// 0: this is the one daemon; 1: another holds the lock; -1: no lock to
// tell (no state directory yet): then it runs, as supervised twice is
// better than not at all.
int claim_instance() {
    // Never inherited by a shell command (close-on-exec): one stuck in the
    // kernel would keep the lock after the daemon ended, and no daemon
    // could start. Held across daemon()'s fork, as flock locks are.
    int fd = open(instance_lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fd = open(instance_lock_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // a read-only state directory
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;  // held for the process's life
    int err = errno;
    close(fd);
    return err == EWOULDBLOCK ? 1 : -1;
}

// 0 when the thread runs, else pthread_create's error.
int start_thread(void* (*body)(void*), size_t stack_size = thread_stack_size) {
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0) return err;
    // Refused below the C library's least (glibc on MIPS: 128 KiB), that
    // least; refused again, the thread gets the C library's own size.
    if (pthread_attr_setstacksize(&attr, stack_size) != 0)
        pthread_attr_setstacksize(&attr, static_cast<size_t>(PTHREAD_STACK_MIN));
    pthread_t thread;
    err = pthread_create(&thread, &attr, body, nullptr);
    pthread_attr_destroy(&attr);
    return err;
}

// A thread of the last road, on a stack mapped here, below it a page that
// is not (an overflow faults): all of it, with what the C library keeps
// of the thread at its top (errno among it), kept from the commands'
// forks. Where no such stack can be had, a thread all the same.
int start_kept_thread(void* (*body)(void*)) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Their runtimes want stacks of their own sizing, and fork whole.
    return start_thread(body, last_resort_stack_size);
#endif
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    long least = sysconf(_SC_THREAD_STACK_MIN);
    size_t size = least > 0 && static_cast<size_t>(least) > last_resort_stack_size ? static_cast<size_t>(least)
                                                                                    : last_resort_stack_size;
    size = (size + page - 1) / page * page;
    // Mapped inaccessible, then the stack made writable: the guard page is
    // then no part of the commit charge, here or in a fork.
    void* mapped = mmap(nullptr, size + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return start_thread(body, last_resort_stack_size);
    char* stack = static_cast<char*>(mapped) + page;
    if (mprotect(stack, size, PROT_READ | PROT_WRITE) != 0) {
        munmap(mapped, size + page);
        return start_thread(body, last_resort_stack_size);
    }
    keep_from_children(stack, size);
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err == 0 && pthread_attr_setstack(&attr, stack, size) == 0) {
        pthread_t thread;
        err = pthread_create(&thread, &attr, body, nullptr);
        pthread_attr_destroy(&attr);
        if (err != 0) munmap(mapped, size + page);
        return err;
    }
    if (err == 0) pthread_attr_destroy(&attr);
    munmap(mapped, size + page);
    return start_thread(body, last_resort_stack_size);
}

// The release, the mark found at start, the first figure and the record
// of the last restart the daemon decided, for the system log: it reaches a
// remote syslog, where the local one is gone with the restart.
void say_started(int32_t mark, bool sampled, int32_t figure) {
    char mark_text[24];
    char figure_text[24];
    memset(mark_text, 0, sizeof(mark_text));
    memset(figure_text, 0, sizeof(figure_text));
    if (mark == -1) {
        snprintf(mark_text, sizeof(mark_text), "unreadable");
    } else if (mark == low_water_empty) {
        snprintf(mark_text, sizeof(mark_text), "empty");
    } else {
        snprintf(mark_text, sizeof(mark_text), "%d kB", mark);  // at most 14 bytes with the sign
    }
    if (sampled) {
        snprintf(figure_text, sizeof(figure_text), "%d kB", figure);
    } else {
        snprintf(figure_text, sizeof(figure_text), "not sampled");
    }
    char last_restart[restart_record_max + 1];
    read_restart_record(last_restart);
    log_system(log_info, "started: check_mem " CHECK_MEM_VERSION ", low-water mark %s, free memory %s,"
               " last restart by check_mem: %s", mark_text, figure_text, last_restart);
}

void say_state_dir(int error) {
    if (error == 0) {
        log_system(log_notice, "/plorn_etc can be written again");
        return;
    }
    const char* why = error == ENOENT ? "missing" : error == EROFS ? "read-only" : "not writable";
    log_system(log_err, "cannot write /plorn_etc (%s, errno %d): the low-water mark is not kept, and every"
               " application check restarts the device", why, error);
}
}  // namespace

int main() {
    // Before detaching, so that the one who starts a second daemon hears it.
    int claimed = claim_instance();
    if (claimed == 1) {
        puts("check_mem is already running");
        return 1;
    }
    if (claimed < 0) puts("cannot tell whether check_mem is already running");
    if (daemon(0, 0) == -1) return -1;
    // Before the threads, which inherit it all.
    setup_daemon_process();
    note_daemon_start();
    keep_flash_probe_words();
    // While the storage answers: which device it is.
    storage_known storage = find_state_storage();
    seed_low_water();
    int32_t mark = peek_low_water();
    // Before anything can decide a restart: a decision arms the last
    // resort even before its threads run.
    prepare_last_resort();
    if (start_thread(msg_thread) != 0) {
        puts("create msg_thread failed");
        return -2;
    }
    if (start_thread(mornitor_thread) != 0) {
        puts("create mornitor_thread failed");
        return -3;
    }
    // Without it the daemon still supervises, its restarts made by reboot
    // and init alone.
    if (start_kept_thread(last_resort_thread) != 0 || start_kept_thread(emergency_thread) != 0)
        log_system(log_err, "no last resort: its threads could not be created");
    else
        note_last_resort_started();
    // Raw flash is read on a thread of its own, which may wait there for
    // good.
    if (storage == storage_known::flash && start_kept_thread(flash_probe_thread) == 0)
        note_flash_probe_started();
    else if (storage == storage_known::flash)
        log_system(log_err, "cannot read the flash of /plorn_etc: its thread could not be created");
    else if (storage == storage_known::nothing)
        log_system(log_warning, "nothing tells whether the storage of /plorn_etc answers (no line of its own in"
                   " /proc/diskstats, no MTD device to read): only the deadlines tell a storage that stopped");
    int locked = lock_daemon_memory();
    if (locked != 0)
        log_system(log_warning, "cannot lock the daemon's pages in memory (errno %d): its last resort may wait on"
                   " the storage", locked);
    int32_t figure = 0;
    bool sampled = record_mem_info(&figure) == 0;
    say_started(mark, sampled, figure);
    // Said once when the state directory cannot be written and once when it
    // can again, not every period.
    int state_error = 0;
    for (;;) {
        int now = state_dir_error();
        if (now != state_error) say_state_dir(now);
        state_error = now;
        sleep(sample_period_s);
        record_mem_info();
    }
}
