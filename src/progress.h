// SPDX-License-Identifier: MIT
#pragma once
// Whether a command that runs long is slow or stuck. A ps that a starved
// core slows, or a command that waits its turn at a storage still writing
// behind other data, is working; one that waits in the kernel on a task or
// a storage that never lets go is not.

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

// Seconds since a storage was last seen completing a write, by any thread
// of the daemon: a look now, and those before (a write completed since the
// last look counts as now). Large where none has been seen yet. A storage
// completes writes now and then however slow it is, and none where it
// hangs.
int32_t storage_quiet_s();

// A count that moves whenever a storage completes a write: the kernel's
// pages written back (nr_written of /proc/vmstat; UBIFS, ext4, ...) and
// the requests block devices completed (/proc/diskstats). Only a change
// means something. Async-signal-safe.
uint32_t storage_writes();

// The group's figures from one /proc/PID/stat text: adds the process's CPU
// ticks to *ticks and sets *runnable when its state is R, where the text
// belongs to group pgid. False when the text is not such a line.
bool read_process_stat(const char* text, pid_t pgid, uint32_t* ticks, bool* runnable);

// nr_written from /proc/vmstat's text, and the sum of the writes completed
// of /proc/diskstats's lines, each read from fd; 0 where there is none.
uint32_t read_pages_written(int fd);
uint32_t read_writes_completed(int fd);
