// SPDX-License-Identifier: MIT
#include "system_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
const char log_socket_path[] = "/dev/log";
const int facility_daemon = 3 << 3;
const size_t line_max = 256;

// Appends a value's decimal digits at line[at], as far as they fit before
// the buffer's last byte; the new end.
size_t put_decimal(char* line, size_t at, unsigned long value) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0 && at < line_max - 1) line[at++] = digits[--n];
    return at;
}

size_t put_text(char* line, size_t at, const char* text) {
    while (*text != '\0' && at < line_max - 1) line[at++] = *text++;
    return at;
}
}  // namespace

void log_system(int level, const char* fmt, ...) {
    char body[line_max];
    memset(body, 0, sizeof(body));
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(body, sizeof(body), fmt, args);
    va_end(args);
    // A line too long for the buffer goes cut, as far as it fits.
    if (n >= 0) log_system_text(level, body);
}

int open_system_log() { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

void log_system_text_on(int fd, int level, const char* text) {
    if (fd < 0) return;
    // "<PRI>check_mem[PID]: " by hand, without printf. No time stamp: the
    // system's syslogd stamps a line that comes without one, in its own
    // time zone, which the daemon need not know.
    char line[line_max];
    memset(line, 0, sizeof(line));
    size_t at = put_text(line, 0, "<");
    at = put_decimal(line, at, static_cast<unsigned long>(facility_daemon | level));
    at = put_text(line, at, ">check_mem[");
    at = put_decimal(line, at, static_cast<unsigned long>(getpid()));
    at = put_text(line, put_text(line, at, "]: "), text);
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    static_assert(sizeof(log_socket_path) <= sizeof(addr.sun_path), "the path and its terminator fit");
    memcpy(addr.sun_path, log_socket_path, sizeof(log_socket_path));
    // Addressed anew for each line, never connected: a line finds the
    // socket of a syslogd that has restarted since the last. The send
    // never waits, and gives up on a syslogd that is stopped, stuck or
    // slow (its queue full).
    sendto(fd, line, at, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
}

void log_system_text(int level, const char* text) {
    // A socket of its own for each line, never kept: no state is shared
    // between the threads. Close-on-exec from the start, so that a command
    // another thread forks meanwhile does not inherit it.
    int fd = open_system_log();
    if (fd < 0) return;
    log_system_text_on(fd, level, text);
    close(fd);
}
