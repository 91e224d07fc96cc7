// SPDX-License-Identifier: MIT
#pragma once
// Whether a command that runs long is slow or stuck: what moved since the
// last look. A ps that a starved core slows, or one that waits its turn at
// the storage, is working; one that waits in the kernel on a task that
// never lets go is not.

#include <cstdint>
#include <sys/types.h>

// What was seen at the last look at a command.
struct progress_seen {
    uint32_t cpu_ticks;  // its processes' CPU time, their reaped children's included
    bool looked;         // false before the first look
};

// Looks at the processes of group pgid (a command and everything it
// started) and returns true when they made progress since *seen: their
// CPU time moved, or one of them is runnable. Updates *seen. Reads /proc
// into buffers on the stack; where it cannot, nothing counts as progress.
bool command_progressed(pid_t pgid, progress_seen* seen);

// The group's figures from one /proc/PID/stat text: adds the process's CPU
// ticks to *ticks and sets *runnable when its state is R, where the text
// belongs to group pgid. False when the text is not such a line.
bool read_process_stat(const char* text, pid_t pgid, uint32_t* ticks, bool* runnable);
