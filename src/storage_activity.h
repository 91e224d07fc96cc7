// SPDX-License-Identifier: MIT
#pragma once
// Whether the storage that holds /plorn_etc still answers, from the
// kernel's own counts. A storage that writes slowly completes a request
// now and then; one that hangs completes none. Another storage that keeps
// writing (a zram swap, a USB stick) says nothing of it.

#include <cstdint>

// Notes which device holds /plorn_etc: at start, while it answers, before
// the threads. Where there is none, the looks count the kernel's pages
// written back, as where the device has no line of its own.
void find_state_storage();

// What one look saw. Only a change of a count means anything: they wrap.
struct storage_seen {
    bool known;         // something was read
    bool own;           // the device's own line of /proc/diskstats (a block device)
    bool in_flight;     // own: it holds requests now
    uint32_t writes;    // own: writes it completed; else the pages the kernel wrote back, less those to swap
    uint32_t requests;  // own: requests of any kind it completed (reads, writes, discards, flushes)
};

// A look through /proc/diskstats and /proc/vmstat opened now; or through
// descriptors opened before, each read from its start.
storage_seen look_at_storage();
storage_seen look_at_storage(int diskstats_fd, int vmstat_fd);

// A write completed between two looks. With busy_only, on a device with a
// line of its own, only while it held requests at either look: a command
// waits behind a busy storage, not behind a write that came and went (its
// own check file's, say), where it is stuck on something else.
bool wrote_between(const storage_seen& before, const storage_seen& now, bool busy_only);

// Some request completed between two looks: on a device with a line of
// its own, of any kind; else a page written back.
bool answered_between(const storage_seen& before, const storage_seen& now);

// The device held requests at both looks and completed none between them.
// Never where it has no line of its own: nothing then tells a hung storage
// from an idle one.
bool stalled_between(const storage_seen& before, const storage_seen& now);

// The line of device major:minor in /proc/diskstats's text, read from fd,
// into *seen; false where there is none.
bool read_device_counts(int fd, unsigned major, unsigned minor, storage_seen* seen);

// nr_written less pswpout from /proc/vmstat's text, read from fd; false
// where there is no nr_written.
bool read_pages_written(int fd, uint32_t* pages);
