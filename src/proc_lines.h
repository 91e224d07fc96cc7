// SPDX-License-Identifier: MIT
#pragma once
// Lines of a /proc file as fgets cuts them, read through its descriptor
// into a buffer on the stack: no FILE, which musl backs with a page it maps
// (refused under strict overcommit once memory is exhausted).

#include <cstddef>

struct proc_lines {
    int fd;
    bool ended;
    bool at_line_start;  // the next piece begins a line
    size_t at;
    size_t len;
    char buf[256];
};

// Reads fd from where it stands.
void start_lines(proc_lines* src, int fd);

// At most size - 1 characters, through the first newline, into line, which
// is always terminated; false when nothing was left. A longer line comes in
// several pieces. *whole, where given: the piece is a line of its own, from
// its start through its newline (or the end of the text).
bool next_line(proc_lines* src, char* line, size_t size, bool* whole = nullptr);
