// SPDX-License-Identifier: MIT
#pragma once
// What the daemon sets for itself at start, whoever starts it, and undoes
// for every command it runs: signal actions, the signal mask, its score
// for the kernel's OOM killer; and its pages kept in memory.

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
