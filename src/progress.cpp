// SPDX-License-Identifier: MIT
#include "progress.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "state_file.h"

namespace {
const char proc_dir[] = "/proc";
const char vmstat_path[] = "/proc/vmstat";
const char diskstats_path[] = "/proc/diskstats";
const char written_key[] = "nr_written ";
// /proc/vmstat and /proc/diskstats are read in pieces of this size; their
// lines are far shorter (diskstats's about 120 bytes).
const size_t proc_piece = 256;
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

namespace {
// Lines of a /proc file, one at a time, out of pieces read into a buffer
// on the stack: what is left of a piece moves to the front before the
// next read. No line of the files read here is near that long; one that
// is, is dropped. Async-signal-safe.
struct line_reader {
    int fd;
    char buf[proc_piece + 1];
    size_t have;
    size_t next;
    bool ended;
};

void start_lines(line_reader* r, int fd) {
    memset(r, 0, sizeof(*r));
    r->fd = fd;
}

// The next line, without its newline and ended by a zero byte; nullptr at
// the end.
const char* next_line(line_reader* r) {
    for (;;) {
        char* line = r->buf + r->next;
        char* end = static_cast<char*>(memchr(line, '\n', r->have - r->next));
        if (end != nullptr) {
            *end = '\0';
            r->next = static_cast<size_t>(end - r->buf) + 1;
            return line;
        }
        if (r->ended) return nullptr;
        size_t left = r->have - r->next;
        if (left == proc_piece) left = 0;
        memmove(r->buf, line, left);
        memset(r->buf + left, 0, sizeof(r->buf) - left);
        r->have = left;
        r->next = 0;
        ssize_t n = read(r->fd, r->buf + r->have, proc_piece - r->have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            r->ended = true;
            // A last line without its newline.
            if (r->have == 0) return nullptr;
            r->buf[r->have] = '\n';
            ++r->have;
            continue;
        }
        r->have += static_cast<size_t>(n);
    }
}

// Digits at text, wrapping as the kernel's counters may: only a change is
// looked for. No strtoul: this runs in a signal handler too.
uint32_t digits_at(const char* text) {
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint32_t>(*text - '0');
    return value;
}

// When a storage was last seen completing a write, and the count then;
// any thread may look, and a race between two only moves a time a little.
std::atomic<uint32_t> writes_seen(0);
std::atomic<uint32_t> writes_moved_at(0);
std::atomic<bool> writes_moved(false);
std::atomic<bool> writes_looked(false);
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "single words on every target");

// Seconds, wrapping: only differences are taken, in unsigned arithmetic.
uint32_t monotonic_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec);
}
}  // namespace

uint32_t read_pages_written(int fd) {
    line_reader r;
    start_lines(&r, fd);
    for (const char* line; (line = next_line(&r)) != nullptr;)
        if (strncmp(line, written_key, sizeof(written_key) - 1) == 0) return digits_at(line + sizeof(written_key) - 1);
    return 0;
}

uint32_t read_writes_completed(int fd) {
    line_reader r;
    start_lines(&r, fd);
    uint32_t sum = 0;
    for (const char* line; (line = next_line(&r)) != nullptr;) {
        // major minor name, 4 counts of reads, then the writes completed.
        int field = 0;
        for (const char* at = line; *at != '\0';) {
            while (*at == ' ' || *at == '\t') ++at;
            if (*at == '\0') break;
            if (++field == 8) {
                sum += digits_at(at);
                break;
            }
            while (*at != '\0' && *at != ' ' && *at != '\t') ++at;
        }
    }
    return sum;
}

uint32_t storage_writes() {
    uint32_t count = 0;
    int fd = open(vmstat_path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        count += read_pages_written(fd);
        close(fd);
    }
    fd = open(diskstats_path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        count += read_writes_completed(fd);
        close(fd);
    }
    return count;
}

int32_t storage_quiet_s() {
    uint32_t writes = storage_writes();
    uint32_t now = monotonic_s();
    if (writes_looked.exchange(true) && writes != writes_seen.load()) {
        writes_moved_at.store(now);
        writes_moved.store(true);
    }
    writes_seen.store(writes);
    if (!writes_moved.load()) return INT32_MAX;
    uint32_t quiet = now - writes_moved_at.load();
    return quiet > INT32_MAX ? INT32_MAX : static_cast<int32_t>(quiet);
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
