// SPDX-License-Identifier: MIT
#include "progress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "state_file.h"

namespace {
const char proc_dir[] = "/proc";
// Room for the first 17 fields of /proc/PID/stat, the ones read: the pid,
// a name of at most 64 bytes in parentheses, 15 numbers of at most 20
// digits, and their spaces.
const size_t stat_read_max = 511;
const size_t dirents_max = 1024;

// As the kernel lays out getdents64's records; no libc's readdir, whose
// directory stream comes from its heap.
struct dirent64_head {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

bool all_digits(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// One process's stat, where it belongs to pgid.
void add_process(const char* pid_text, pid_t pgid, uint32_t* ticks, bool* runnable) {
    char path[32];
    memset(path, 0, sizeof(path));
    int n = snprintf(path, sizeof(path), "/proc/%s/stat", pid_text);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(path)) return;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // ended meanwhile
    char text[stat_read_max + 1];
    memset(text, 0, sizeof(text));
    read_upto(fd, text, stat_read_max);
    close(fd);
    read_process_stat(text, pgid, ticks, runnable);
}
}  // namespace

bool read_process_stat(const char* text, pid_t pgid, uint32_t* ticks, bool* runnable) {
    // The name in parentheses may hold anything, a ')' too: the fields
    // start after the last one.
    const char* close_paren = strrchr(text, ')');
    if (close_paren == nullptr || close_paren[1] != ' ') return false;
    const char* at = close_paren + 2;
    char state = *at;
    if (state == '\0') return false;
    ++at;
    // Fields 4 to 17: ppid, pgrp, session, tty, tpgid, flags, four fault
    // counts, utime, stime, cutime, cstime.
    unsigned long field[14];
    for (int i = 0; i < 14; ++i) {
        char* end = nullptr;
        errno = 0;
        field[i] = strtoul(at, &end, 10);
        if (end == at || errno != 0) return false;
        at = end;
    }
    if (static_cast<pid_t>(field[1]) != pgid) return false;
    // Wraps as the kernel's counters do; only a change is looked for.
    *ticks += static_cast<uint32_t>(field[10] + field[11] + field[12] + field[13]);
    if (state == 'R') *runnable = true;
    return true;
}

bool command_progressed(pid_t pgid, progress_seen* seen) {
    int dir = open(proc_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    uint32_t ticks = 0;
    bool runnable = false;
    // 8-byte aligned, as the records are.
    uint64_t buf[dirents_max / sizeof(uint64_t)];
    for (;;) {
        memset(buf, 0, sizeof(buf));
        long got = syscall(SYS_getdents64, dir, buf, sizeof(buf));
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const dirent64_head* e = reinterpret_cast<const dirent64_head*>(reinterpret_cast<const char*>(buf) + at);
            if (e->reclen == 0) break;
            if (all_digits(e->name)) add_process(e->name, pgid, &ticks, &runnable);
            at += e->reclen;
        }
    }
    close(dir);
    bool moved = runnable || (seen->looked ? ticks != seen->cpu_ticks : ticks != 0);
    seen->cpu_ticks = ticks;
    seen->looked = true;
    return moved;
}
