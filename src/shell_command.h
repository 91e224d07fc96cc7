// SPDX-License-Identifier: MIT
#pragma once
// Every shell command of the daemon, with a deadline: a command that never
// ends (ps stuck on a task in D state, sync on a hung flash) must not stop
// the loop that runs it, nor the reboot that would mend the device. A
// command that is only slow (a starved core, a storage that writes behind
// a burst) is not stuck, and is not cut short while it works.

#include <sys/types.h>

// However it progresses, a command ends this long after its start.
constexpr unsigned int command_bound_s = 120;

// Hands cmd to /bin/sh in a process group of its own, the environment as
// the daemon was given it, and waits while it progresses (its processes
// use CPU or are runnable, or a storage completes writes), until it has
// shown no progress for stuck_s seconds (nor the storage any for 30 s) or
// has run command_bound_s. 0: the shell ended in time; 1: it
// was stuck, and its whole group was killed; 2: it ran to the bound and
// was killed the same way; -1: it could not be started (no process could
// be created, or /bin/sh could not be run). *shell, where given, gets the
// shell's pid (its $$), 0 when none started; *status, where given, how it
// ended (as waitpid says) when it ended in time.
int run_command(const char* cmd, unsigned int stuck_s, pid_t* shell = nullptr, int* status = nullptr);
