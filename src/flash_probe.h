// SPDX-License-Identifier: MIT
#pragma once
// Whether the raw flash under /plorn_etc (JFFS2 on an MTD device, UBIFS on
// UBI) answers. The kernel counts nothing of such a flash's own: no line
// in /proc/diskstats, no count of MTD or UBI requests in /proc or /sys.
// So the daemon asks it itself: a read of a few bytes of its MTD device
// (the character device: no page cache, every read goes to the chip), on
// a thread of its own that may wait there for good, a page of the next
// eraseblock each time. Nothing is ever written. A read is made only when
// a caller asks, and callers ask only while something of the daemon's
// waits on the storage: a normal day reads nothing.

#include <cstdint>

// The reading thread's words kept from the commands' forks, wherever the
// state is kept: each fork's commit charge stays as small without a flash.
// At start, before any command.
void keep_flash_probe_words();

// Opens the MTD device mtd (/dev/mtdN, checked to be that character
// device) and notes its size; at start, before the thread. False where it
// cannot be used: then nothing is known of the flash.
bool open_flash(unsigned int mtd);

// The reading thread's body, made at start where the flash was opened;
// never returns.
void* flash_probe_thread(void* unused);
void note_flash_probe_started();

// The device is open and its thread runs.
bool flash_probe_ready();

// What the reads have done so far. Only a change of answered means
// anything: it wraps.
struct flash_reads {
    uint32_t answered;  // reads the flash completed, with data or an error of its own
    bool outstanding;   // a read was asked for and has not returned
};

// With ask, a read is asked for unless one is outstanding; it shows at the
// next look.
flash_reads look_at_flash(bool ask);

// Whether a read's return is the flash's answer: data, or an error that
// the chip or its driver gave (ECC, I/O). Not when the kernel could not
// even ask it (no memory for the transfer, a signal).
bool flash_answered(long result, int err);
