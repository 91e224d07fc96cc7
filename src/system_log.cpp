// SPDX-License-Identifier: MIT
#include "system_log.h"

#include <cerrno>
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

namespace {
// "<PRI>check_mem[PID]: " and the text, by hand, without printf. No time
// stamp: the system's syslogd stamps a line that comes without one, in
// its own time zone, which the daemon need not know. Its length.
size_t put_line(char (&line)[line_max], int level, const char* text) {
    size_t at = put_text(line, 0, "<");
    at = put_decimal(line, at, static_cast<unsigned long>(facility_daemon | level));
    at = put_text(line, at, ">check_mem[");
    at = put_decimal(line, at, static_cast<unsigned long>(getpid()));
    return put_text(line, put_text(line, at, "]: "), text);
}

sockaddr_un log_address() {
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    static_assert(sizeof(log_socket_path) <= sizeof(addr.sun_path), "the path and its terminator fit");
    memcpy(addr.sun_path, log_socket_path, sizeof(log_socket_path));
    return addr;
}

// The send never waits, and gives up on a syslogd that is stopped, stuck or
// slow (its queue full).
const int send_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
}  // namespace

bool connect_system_log(int fd) {
    sockaddr_un addr = log_address();
    return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

void log_system_text_on(int fd, int level, const char* text, bool look_up) {
    if (fd < 0) return;
    char line[line_max];
    memset(line, 0, sizeof(line));
    size_t len = put_line(line, level, text);
    if (send(fd, line, len, send_flags) >= 0) return;
    // No peer: never connected, or its syslogd gone (a new one has a new
    // socket). Anything else (its queue full) is dropped.
    if (!look_up || (errno != ENOTCONN && errno != ECONNREFUSED && errno != EDESTADDRREQ)) return;
    if (connect_system_log(fd)) send(fd, line, len, send_flags);
}

void log_system_text(int level, const char* text) {
    // A socket of its own for each line, never kept: no state is shared
    // between the threads. Close-on-exec from the start, so that a command
    // another thread forks meanwhile does not inherit it. Addressed anew
    // for each line, never connected: a line finds the socket of a
    // syslogd that has restarted since the last.
    int fd = open_system_log();
    if (fd < 0) return;
    char line[line_max];
    memset(line, 0, sizeof(line));
    size_t len = put_line(line, level, text);
    sockaddr_un addr = log_address();
    sendto(fd, line, len, send_flags, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    close(fd);
}
