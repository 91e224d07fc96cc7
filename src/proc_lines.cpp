// SPDX-License-Identifier: MIT
#include "proc_lines.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

void start_lines(proc_lines* src, int fd) {
    // Zeroing leaves at and len both 0, so the first next_line call finds the buffer spent and
    // reads from fd.
    memset(src, 0, sizeof(*src));
    src->fd = fd;
    src->at_line_start = true;
}

bool next_line(proc_lines* src, char* line, size_t size, bool* whole) {
    bool began = src->at_line_start;
    bool ended_line = false;
    size_t n = 0;
    // Stops one short of size to leave room for the terminator: with size 64, a piece holds at
    // most 63 characters.
    while (n + 1 < size) {
        if (src->at == src->len) {
            // Once ended is set, no further read is made; every later call returns false.
            if (src->ended) break;
            ssize_t got = read(src->fd, src->buf, sizeof(src->buf));
            if (got < 0 && errno == EINTR) continue;
            // A read error ends the lines as the end of the text does.
            if (got <= 0) {
                src->ended = true;
                break;
            }
            src->at = 0;
            src->len = static_cast<size_t>(got);
        }
        char c = src->buf[src->at++];
        line[n++] = c;
        if (c == '\n') {
            ended_line = true;
            break;
        }
    }
    if (size > 0) line[n < size ? n : size - 1] = '\0';
    // The text's last line may lack its newline.
    if (!ended_line && src->at == src->len && src->ended) ended_line = true;
    // A piece cut at size - 1 before its newline leaves this false, so the piece that follows is
    // never reported whole.
    src->at_line_start = ended_line;
    if (whole != nullptr) *whole = began && ended_line;
    return n > 0;
}
