// SPDX-License-Identifier: MIT
#pragma once
// Whether a command that runs long still works: a ps that a starved core
// slows uses CPU or is runnable; one that waits in the kernel on a task that
// never lets go does neither. (A command that waits behind a storage still
// writing: storage_activity.h.)

#include <cstdint>
#include <sys/types.h>

// What was seen at the last look at a command.
struct progress_seen {
    uint32_t cpu_ticks;  // its processes' CPU time, their reaped children's included
    bool looked;         // false before the first look
};

// Looks at the processes of group pgid (a command and everything it
// started): true when they used CPU since *seen (at the first look: at
// all), or one is runnable. Updates *seen. Reads /proc into buffers on the
// stack; what it cannot read does not count as progress.
bool command_progressed(pid_t pgid, progress_seen* seen);

// The group's figures from one /proc/PID/stat text: adds the process's CPU
// ticks to *ticks and sets *runnable when its state is R, where the text
// belongs to group pgid. False when the text is not such a line.
bool read_process_stat(const char* text, pid_t pgid, uint32_t* ticks, bool* runnable);
