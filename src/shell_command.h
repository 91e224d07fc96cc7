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

// How a command ended.
enum class command_end {
    ended,        // the shell ended in time
    stuck,        // no progress for its deadline: its whole group was killed
    stalled,      // stuck, while the storage of /plorn_etc held requests and completed none
    at_bound,     // it ran to command_bound_s, and was killed the same way
    not_started,  // no process could be created, or /bin/sh could not run
};

// Hands cmd to /bin/sh in a process group of its own, the environment as
// the daemon was given it, and waits while it progresses (its processes
// use CPU or are runnable, or the storage of /plorn_etc, busy, completes
// writes), until it has shown no progress for stuck_s seconds (nor the
// storage any for 30 s) or has run command_bound_s. *shell, where given,
// gets the shell's pid (its $$), 0 when none started; *status, where
// given, how it ended (as waitpid says) when it ended in time.
command_end run_command(const char* cmd, unsigned int stuck_s, pid_t* shell = nullptr, int* status = nullptr);
