// SPDX-License-Identifier: MIT
#pragma once
// The restart that needs neither a process, nor init, nor the storage: the
// device's last resort where the storage that holds /plorn_etc stops
// answering, memory is exhausted, or init does not act. It runs on two
// threads of its own, made at start, which touch no file under /plorn_etc
// and allocate and open nothing when the moment comes: every other thread
// may be the one held in the kernel on that storage.

// Opens what the last resort uses (the kernel's counts, SysRq's trigger, a
// socket for its lines, connected now); at start, before its threads.
void prepare_last_resort();

// Thread bodies, made at start; neither returns. last_resort_thread makes
// the restart with reboot(2); emergency_thread writes SysRq's "b" where
// that call has not restarted the device 4 s after it was made (a driver
// whose shutdown waits on a storage that does not answer holds it).
void* last_resort_thread(void* unused);
void* emergency_thread(void* unused);

// A restart was decided, for cause ("request", "application", "listing"):
// first of all, before its line and the marker. Unless the device goes
// down first, the restart comes within the bound of this decision: 60 s
// after it, or after the first time its own thread asked reboot (or
// init), the time init is given; put off while the storage still writes
// or the marker's command still works; never later than 240 s after it.
// The first decision sets it; a later one never puts it off.
void arm_last_resort(const char* cause);

// reboot, or init, was asked: the first time by the thread whose decision
// armed the last resort counts.
void note_handed_over();

// The application watch begins (true) or has ended (false) a look-up or
// read of its check file, the only file it touches itself before it may
// decide. Held 30 s there, the storage quiet, the last resort decides.
void note_check_file(bool inside);

// The application watch's look-up returned and found the application
// running: a restart that the last resort decided because that look-up was
// held, and no other cause since, is withdrawn, unless reboot(2) is
// already under way. True when it was.
bool withdraw_held_lookup();

// The marker's command starts (true) or has ended (false); counts for the
// decision that armed the last resort only.
void note_marker_running(bool running);

// Both threads were made. Without them nothing here restarts the device.
void note_last_resort_started();
bool last_resort_started();

// The marker's write showed that the storage completes nothing: the
// restart now, without reboot or init, whose own sync and unmount would
// wait on it for good.
void restart_now(const char* cause);
