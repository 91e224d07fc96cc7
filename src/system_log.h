// SPDX-License-Identifier: MIT
#pragma once
// Lines for the system log: /dev/log, facility daemon, tag check_mem with
// the pid. Sent so that they never hold anything back: a line that cannot
// go at once is dropped.

// The syslog levels the daemon uses.
const int log_crit = 2;
const int log_err = 3;
const int log_warning = 4;
const int log_notice = 5;
const int log_info = 6;

// Formats one line as printf does and sends it; at most 255 bytes of it.
void log_system(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The same for a fixed text, without printf.
void log_system_text(int level, const char* text);

// A socket for such lines, made once and kept, for a thread that must open
// nothing when it speaks (-1 where none can be made).
int open_system_log();
// Connects it to /dev/log now, so that its lines need no look-up of that
// path (which waits on the storage where /dev is not in RAM); false where
// no syslogd listens yet.
bool connect_system_log(int fd);
// A line through such a socket. Where it finds no syslogd (gone, or
// restarted since with a socket of its own) and look_up is true, the path
// is looked up once more.
void log_system_text_on(int fd, int level, const char* text, bool look_up);
