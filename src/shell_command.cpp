// SPDX-License-Identifier: MIT
#include "shell_command.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process_setup.h"
#include "progress.h"
#include "storage_activity.h"

extern char** environ;

namespace {
const char shell_path[] = "/bin/sh";
// Awaited, not polled: the child holds the write end of a pipe that no one
// else holds once it has started, and everything the shell starts inherits
// it, so the read end sees end-of-file as the last of them ends: one
// wake-up, where a poll every millisecond cost one for each millisecond of
// the command. No signal (the three threads start commands independently,
// and a signal would reach any one of them), no pidfd (not before Linux
// 5.3). Something the command left running still holds the pipe after the
// shell has ended; the shell's own end is looked at once a second, so such
// a command still counts as ended when its shell has.
const int shell_check_ms = 1000;
// A storage that writes slowly completes a write now and then: each
// request of up to 512 KiB of an eMMC takes 8 s at 64 KiB a second. A
// command waits behind it (a sync, a file created in a journal that
// commits, a writer the kernel throttles) while the storage that holds
// /plorn_etc, busy, completes some write within this, whoever's data it
// was; as long as the marker's deadline, so that a hung storage still
// gives the marker up at it.
const int32_t storage_window_s = 30;
const int64_t storage_window_ns = storage_window_s * static_cast<int64_t>(1000000000);
// The looks a stall needs before it shows: a read of the flash asked for
// at the first look without progress is outstanding from the second, and
// held from the third.
const int64_t stall_looks_ns = 3 * static_cast<int64_t>(shell_check_ms) * 1000000;
// Between end-of-file and the shell's exit being seen: it closes its files
// just before it becomes reapable.
const int after_end_ms = 1;
// Where no pipe could be made (no file descriptor, or no memory for one):
// the old poll's slow pace.
const int no_pipe = -2;
const int no_pipe_ms = 10;
// After SIGKILL a shell ends at once unless the kernel holds it (a write
// to a hung flash); then it is left, and reaped at a later command.
const long reap_after_kill_ns = 1000000000;
// Shells left that way, per thread: a thread reaps only its own children,
// so no other thread's command is ever taken for ended.
const unsigned int max_left = 4;
thread_local pid_t left_behind[max_left];

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// True once the child has ended and is reaped; how it ended in *status.
bool reaped(pid_t pid, int* status) {
    pid_t r = waitpid(pid, status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

// How long a wait may go on: stuck once nothing has moved for stuck_ns,
// and over at end_ns however it moves.
struct wait_limits {
    int64_t stuck_ns;
    int64_t end_ns;
};

// Waits until the child ends or its limits are reached; false then, with
// *stalled where the storage held requests and completed none all the
// while the command showed no progress. *fd is the pipe's read end, closed
// and set to -1 once it has seen end-of-file; a byte read from it means
// the child could not run the shell (*exec_failed). Progress is looked at
// once a second, on the wake-ups the wait has anyway.
bool wait_until(pid_t pid, int* fd, wait_limits limits, int* status, bool* exec_failed, bool* stalled) {
    progress_seen seen;
    memset(&seen, 0, sizeof(seen));
    // This wait's own first look: what the storage did before it is not
    // known here, so it starts as quiet.
    storage_seen storage = look_at_storage(false);
    int64_t moved_at = now_ns();
    int64_t storage_moved_at = moved_at - storage_window_ns;
    int64_t answering_at = moved_at;
    int64_t next_look = moved_at + static_cast<int64_t>(shell_check_ms) * 1000000;
    for (;;) {
        if (reaped(pid, status)) {
            // A child whose exec failed said so before it ended, maybe
            // before this side looked: its byte is there now, unread.
            pollfd said = {*fd, POLLIN, 0};
            char byte = 0;
            if (*fd >= 0 && poll(&said, 1, 0) > 0 && (said.revents & POLLIN) != 0 && read(*fd, &byte, 1) > 0)
                *exec_failed = true;
            return true;
        }
        int64_t now = now_ns();
        if (now >= next_look) {
            bool progressed = command_progressed(pid, &seen);
            if (progressed) moved_at = now;
            // The flash is read only for a command that shows no progress
            // of its own: a normal day's commands read nothing of it.
            storage_seen look = look_at_storage(!progressed);
            if (wrote_between(storage, look, true)) storage_moved_at = now;
            if (!stalled_between(storage, look)) answering_at = now;
            storage = look;
            next_look = now + static_cast<int64_t>(shell_check_ms) * 1000000;
        }
        int64_t end = moved_at + limits.stuck_ns;
        if (end < storage_moved_at + storage_window_ns) end = storage_moved_at + storage_window_ns;
        if (end > limits.end_ns) end = limits.end_ns;
        if (now >= end) {
            if (stalled != nullptr) *stalled = answering_at <= moved_at + stall_looks_ns;
            return false;
        }
        int pause_ms = *fd >= 0 ? shell_check_ms : *fd == -1 ? after_end_ms : no_pipe_ms;
        int64_t left_ns = end - now;
        // Under a second here, so 32 bits divide it: a 64-bit division
        // would need libgcc's shared library on 32-bit targets. Rounded
        // up, so that the wait ends at the deadline, not before it.
        if (left_ns < static_cast<int64_t>(pause_ms) * 1000000)
            pause_ms = (static_cast<int32_t>(left_ns) + 999999) / 1000000;
        pollfd end_fd = {*fd, POLLIN, 0};  // a negative fd: only the pause
        if (poll(&end_fd, 1, pause_ms) > 0 && end_fd.revents != 0) {
            // Nothing the command runs writes to it; the child writes one
            // byte where its exec failed. Whatever came is read away, so
            // that only end-of-file ends the wait.
            char junk[16];
            ssize_t n = read(*fd, junk, sizeof(junk));
            if (n > 0) *exec_failed = true;
            if (n <= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }
}

// _Fork, not fork: glibc's fork rewrites every other thread's descriptor
// in the child, those kept out of it among them; the child needs no
// atfork handler, as it makes only async-signal-safe calls. Under the
// sanitizers, whose runtimes keep state of every thread that only their
// own fork makes whole in the child, fork (nothing is kept there).
pid_t fork_for_command() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return fork();
#else
    return _Fork();
#endif
}

void close_ends(const int ends[2]) {
    for (int i = 0; i < 2; ++i)
        if (ends[i] >= 0) close(ends[i]);
}

void reap_left_behind() {
    for (pid_t& pid : left_behind) {
        if (pid > 0 && reaped(pid, nullptr)) pid = 0;
    }
}

void leave_behind(pid_t pid) {
    for (pid_t& slot : left_behind) {
        if (slot <= 0) {
            slot = pid;
            return;
        }
    }
    // All slots taken by shells the kernel still holds: this one stays a
    // zombie once it ends, which costs a process slot and nothing else.
}
}  // namespace

command_end run_command(const char* cmd, unsigned int stuck_s, pid_t* shell, int* status) {
    if (shell != nullptr) *shell = 0;
    if (status != nullptr) *status = 0;
    reap_left_behind();
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* const argv[] = {sh, dash_c, const_cast<char*>(cmd), nullptr};
    // Close-on-exec in the daemon: another thread's command, started at the
    // same moment, must not keep this one's end open.
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) ends[0] = ends[1] = no_pipe;
    pid_t parent = getpid();
    int64_t started = now_ns();
    // A fork, whose exec this thread can wait for with a deadline (an exec
    // that reads its shell from a flash that stopped never returns). What
    // the last road writes (the last resort's words and stacks) is kept
    // out of the copy (process_setup.h: keep_from_children): none of it
    // needs a new page while the child waits before its exec.
    pid_t pid = fork_for_command();
    if (pid < 0) {
        close_ends(ends);
        return command_end::not_started;
    }
    if (pid == 0) {
        // Only async-signal-safe calls here: the other threads' locks may
        // be held in this copy of the process.
        setpgid(0, 0);
        // Nothing blocked, the default actions, and the OOM killer's score
        // back at 0: none of the daemon's own settings reach the command.
        setup_command_process();
        // A shell that outlived the daemon could still rename a file over
        // the state a newer daemon wrote.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // The write end, without close-on-exec, in place of the read end
        // this side does not need (dup2 clears the flag on its copy).
        if (ends[1] >= 0) dup2(ends[1], ends[0]);
        execve(shell_path, argv, environ);
        // No shell (exec refused for want of memory, a missing /bin/sh):
        // said on the pipe, as 127 is also what a shell says for a
        // command it cannot find.
        if (ends[1] >= 0) {
            char failed = 1;
            ssize_t said = write(ends[0], &failed, 1);
            (void)said;
        }
        _exit(127);
    }
    // Set from both sides, so that the group exists before either goes on.
    setpgid(pid, pid);
    if (shell != nullptr) *shell = pid;
    if (ends[1] >= 0) close(ends[1]);
    int fd = ends[0];
    int ended = 0;
    bool exec_failed = false;
    wait_limits limits = {static_cast<int64_t>(stuck_s) * 1000000000,
                          started + static_cast<int64_t>(command_bound_s) * 1000000000};
    command_end ran = command_end::ended;
    bool stalled = false;
    if (!wait_until(pid, &fd, limits, &ended, &exec_failed, &stalled)) {
        ran = now_ns() >= limits.end_ns ? command_end::at_bound : stalled ? command_end::stalled : command_end::stuck;
        kill(-pid, SIGKILL);
        wait_limits reap = {reap_after_kill_ns, now_ns() + reap_after_kill_ns};
        if (!wait_until(pid, &fd, reap, nullptr, &exec_failed, nullptr)) leave_behind(pid);
    } else if (exec_failed) {
        ran = command_end::not_started;
    } else if (status != nullptr) {
        *status = ended;
    }
    if (fd >= 0) close(fd);
    return ran;
}
