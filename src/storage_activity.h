// SPDX-License-Identifier: MIT
#pragma once
// Whether the storage that holds /plorn_etc still answers. A storage that
// writes slowly completes a request now and then; one that hangs completes
// none. What is looked at depends on the storage:
//   - a block device (eMMC, SD, a disk, a partition, loop, device-mapper):
//     its own line of /proc/diskstats, as the kernel counts it;
//   - raw flash (JFFS2 on an MTD device, UBIFS on UBI, also as an
//     overlay's upper layer), of which the kernel counts nothing: the
//     daemon's own reads of its MTD device (flash_probe.h), asked for
//     while something waits on it;
//   - anything else (NFS, tmpfs, a device without a line): nothing.
// Another storage that keeps writing (a zram swap, a USB stick) moves
// none of these.

#include <cstdint>

// Notes which storage holds /plorn_etc, following an overlay to its upper
// layer, and opens the flash where that is one: at start, while it
// answers, before the threads. What is known of it from now on.
enum class storage_known {
    own_line,  // a block device's own line
    flash,     // raw flash, read by the daemon when it needs to know
    nothing,   // no line, no flash that could be opened
};
storage_known find_state_storage();

// What one look saw. Only a change of a count means anything: they wrap.
struct storage_seen {
    bool known;         // something was read
    bool flash;         // from the daemon's reads of the flash; else the device's own line
    bool in_flight;     // it holds requests now (the flash: a read of the daemon's has not returned)
    uint32_t writes;    // the device's line: writes completed (the flash: none known)
    uint32_t requests;  // requests of any kind completed (the flash: the daemon's reads answered)
};

// A look through /proc/diskstats opened now, or through a descriptor
// opened before, read from its start. With ask, a read of the flash is
// asked for where that is the storage and none is outstanding (its answer
// shows at a later look); a look on another storage reads nothing more.
storage_seen look_at_storage(bool ask);
storage_seen look_at_storage(int diskstats_fd, bool ask);

// A write completed between two looks, on a device with a line of its
// own. With busy_only, only while it held requests at either look: a
// command waits behind a busy storage, not behind a write that came and
// went (its own check file's, say), where it is stuck on something else.
bool wrote_between(const storage_seen& before, const storage_seen& now, bool busy_only);

// Some request completed between two looks.
bool answered_between(const storage_seen& before, const storage_seen& now);

// The storage held requests at both looks and completed none between them.
// Never where nothing is known: nothing then tells a hung storage from an
// idle one.
bool stalled_between(const storage_seen& before, const storage_seen& now);

// The line of device major:minor in /proc/diskstats's text, read from fd,
// into *seen; false where there is none.
bool read_device_counts(int fd, unsigned major, unsigned minor, storage_seen* seen);

// What /proc/self/mountinfo's text, read from fd, says of the file system
// on device major:minor.
struct mount_seen {
    char type[16];       // "jffs2", "ubifs", "overlay", ...
    char source[64];     // "ubi0:data", "/dev/mtdblock3", ...
    char upperdir[128];  // an overlay's upper layer, else empty
};
bool read_mount(int fd, unsigned major, unsigned minor, mount_seen* seen);

// The directory at path is on a file system in RAM (devtmpfs, tmpfs,
// ramfs): a look-up there waits on no storage.
bool in_ram(const char* path);

// The UBI device that a UBIFS source names ("ubi1:data", "ubi1_0",
// "/dev/ubi1_0", "ubi:data" for ubi0); false where it names none.
bool ubi_device_of(const char* source, unsigned int* ubi);
