// SPDX-License-Identifier: MIT
#pragma once
// The one way the daemon restarts the device: marker file, then reboot.

#include <cstddef>

// Arms the last resort, writes "1" into the reboot marker, flushes it, then
// asks the shell to reboot whatever happened to the marker. Returns when
// the shell does. Where no shell can start, the daemon writes the marker
// and asks init itself. Where the marker's command was stuck (the storage
// completes nothing), neither reboot nor init is asked: the last resort
// restarts the device at once. Where the marker went to the storage, a
// line about this restart follows it into /plorn_etc/reboot_cause.txt:
// cause ("request", "application" or "listing"), the figure that raised
// the flag, the mark, the daemon's uptime and the release.
void reboot_with_marker(const char* cause);

// Notes the daemon's start, for the record's uptime; once, at start.
void note_daemon_start();

// The line that the last restart the daemon decided left, without its
// newline, for the system log at start; "none recorded" where there is
// none, "unreadable" where it is not one line of text. Never used for a
// decision.
constexpr size_t restart_record_max = 127;
void read_restart_record(char (&out)[restart_record_max + 1]);
