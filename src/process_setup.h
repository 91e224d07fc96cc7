// SPDX-License-Identifier: MIT
#pragma once
// What the daemon sets for itself at start, whoever starts it, and undoes
// for every command it runs: signal actions, the signal mask, its score
// for the kernel's OOM killer; and its pages kept in memory.

#include <cstddef>

// At start, before the threads: every signal's default action, SIGHUP,
// SIGUSR1, SIGUSR2 and SIGPIPE ignored, nothing blocked; the OOM killer's
// score at its lowest (where the kernel has only oom_adj, that).
void setup_daemon_process();

// In a command's child before its exec: the default actions, nothing
// blocked, the OOM score back at 0. Async-signal-safe calls only.
void setup_command_process();

// Reads in and locks every segment of the daemon and its libraries (code,
// constants, data), and keeps every page faulted in from now on, where the
// kernel can (Linux 4.4 and later). Once, at start, after the threads.
// 0, or the errno of what could not be locked; the daemon runs all the
// same.
int lock_daemon_memory();

// What a thread of the last road (the last resort's, the flash's reader)
// writes there, kept from every command's fork: after a fork, the first
// write to each page the child shares would need a new page, from a
// reclaim that may wait on the very flash the child's exec waits on.
// Kept objects are alone in their pages: alignas(kept_page), a size the
// same.
// 16 KiB: a whole number of pages on every MIPS kernel but a 64 KiB-page
// one (4 KiB on routers), and on x86.
constexpr size_t kept_page = 16384;
// The pages of start..start+bytes; 0, or the errno of madvise.
int keep_from_children(void* start, size_t bytes);

// At the start of a thread body of the last road: the bytes of its stack
// below its caller's frame read in and locked. The pages its last road
// will use, faulted in for the first time on the worst day, would each
// need a free page.
void lock_stack_below(size_t bytes);
