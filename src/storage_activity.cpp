// SPDX-License-Identifier: MIT
#include "storage_activity.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "proc_lines.h"

namespace {
const char state_dir[] = "/plorn_etc";
const char diskstats_path[] = "/proc/diskstats";
const char vmstat_path[] = "/proc/vmstat";
const char written_key[] = "nr_written";
const char swapped_key[] = "pswpout";
// JFFS2 and UBIFS on raw flash: a file system of an MTD device says its
// device is the mtdblock one, whose line counts only what goes through
// that block device, never the file system's own writes to the flash.
const unsigned mtdblock_major = 31;
// Room for a line of /proc/diskstats with its 20 fields (Linux 5.5 and
// later) each at its widest; a longer one is skipped.
const size_t line_max = 511;

// Written once at start, before the threads; read-only after.
bool state_device_known = false;
unsigned state_major = 0;
unsigned state_minor = 0;

// The decimal number at *at, wrapping as the kernel's counters may; *at
// moves past it and the blanks after it. False where no digit stands.
bool take_number(const char** at, uint32_t* value) {
    const char* p = *at;
    uint32_t v = 0;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint32_t>(*p - '0');
    while (*p == ' ' || *p == '\t') ++p;
    *value = v;
    *at = p;
    return true;
}

void skip_blanks(const char** at) {
    while (**at == ' ' || **at == '\t') ++*at;
}

bool rewind_fd(int fd) { return fd >= 0 && lseek(fd, 0, SEEK_SET) == 0; }
}  // namespace

bool read_device_counts(int fd, unsigned major, unsigned minor, storage_seen* seen) {
    proc_lines src;
    start_lines(&src, fd);
    char line[line_max + 1];
    memset(line, 0, sizeof(line));
    bool whole = false;
    while (next_line(&src, line, sizeof(line), &whole)) {
        if (!whole) continue;
        // major minor name, then reads completed, merged, sectors, ms;
        // writes completed, merged, sectors, ms; requests in flight, ms
        // doing I/O, weighted ms; since Linux 4.18 discards completed,
        // merged, sectors, ms; since 5.5 flushes completed, ms. A discard
        // or a flush in flight counts there too.
        const char* at = line;
        skip_blanks(&at);
        uint32_t dev_major = 0;
        uint32_t dev_minor = 0;
        if (!take_number(&at, &dev_major) || !take_number(&at, &dev_minor)) continue;
        if (dev_major != major || dev_minor != minor) continue;
        while (*at != '\0' && *at != ' ' && *at != '\t') ++at;
        skip_blanks(&at);
        // Reads completed up to flushes completed; a line without its
        // requests in flight is cut short.
        const size_t fields_max = 16;
        const size_t fields_needed = 9;
        uint32_t field[fields_max];
        memset(field, 0, sizeof(field));
        size_t taken = 0;
        while (taken < fields_max && take_number(&at, &field[taken])) ++taken;
        if (taken < fields_needed) return false;
        seen->known = true;
        seen->own = true;
        seen->requests = field[0] + field[4] + field[11] + field[15];
        seen->writes = field[4];
        seen->in_flight = field[8] != 0;
        return true;
    }
    return false;
}

bool read_pages_written(int fd, uint32_t* pages) {
    proc_lines src;
    start_lines(&src, fd);
    char line[64];
    memset(line, 0, sizeof(line));
    bool whole = false;
    bool found = false;
    uint32_t written = 0;
    uint32_t swapped = 0;
    while (next_line(&src, line, sizeof(line), &whole)) {
        if (!whole) continue;
        const char* value = strchr(line, ' ');
        if (value == nullptr) continue;
        size_t key_len = static_cast<size_t>(value - line);
        skip_blanks(&value);
        if (key_len == sizeof(written_key) - 1 && memcmp(line, written_key, key_len) == 0)
            found = take_number(&value, &written);
        else if (key_len == sizeof(swapped_key) - 1 && memcmp(line, swapped_key, key_len) == 0)
            take_number(&value, &swapped);
    }
    // A page swapped out is written back too: a swap that keeps writing
    // is not the state storage answering.
    *pages = written - swapped;
    return found;
}

void find_state_storage() {
    struct stat st;
    if (stat(state_dir, &st) != 0) return;
    state_major = major(st.st_dev);
    state_minor = minor(st.st_dev);
    state_device_known = state_major != mtdblock_major;
}

namespace {
// The kernel's pages written back, where the device has no line of its own.
bool look_at_pages(int vmstat_fd, storage_seen* seen) {
    uint32_t pages = 0;
    if (!rewind_fd(vmstat_fd) || !read_pages_written(vmstat_fd, &pages)) return false;
    seen->known = true;
    seen->writes = pages;
    return true;
}
}  // namespace

storage_seen look_at_storage(int diskstats_fd, int vmstat_fd) {
    storage_seen seen;
    memset(&seen, 0, sizeof(seen));
    if (state_device_known && rewind_fd(diskstats_fd) &&
        read_device_counts(diskstats_fd, state_major, state_minor, &seen))
        return seen;
    look_at_pages(vmstat_fd, &seen);
    return seen;
}

storage_seen look_at_storage() {
    storage_seen seen;
    memset(&seen, 0, sizeof(seen));
    if (state_device_known) {
        int fd = open(diskstats_path, O_RDONLY | O_CLOEXEC);
        bool own = fd >= 0 && read_device_counts(fd, state_major, state_minor, &seen);
        if (fd >= 0) close(fd);
        if (own) return seen;
    }
    int fd = open(vmstat_path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        look_at_pages(fd, &seen);
        close(fd);
    }
    return seen;
}

bool wrote_between(const storage_seen& before, const storage_seen& now, bool busy_only) {
    // Counts of two kinds (the device's line came or went) compare to
    // nothing.
    if (!before.known || !now.known || before.own != now.own || before.writes == now.writes) return false;
    return !busy_only || !now.own || before.in_flight || now.in_flight;
}

bool stalled_between(const storage_seen& before, const storage_seen& now) {
    return before.known && now.known && before.own && now.own && before.in_flight && now.in_flight &&
           before.requests == now.requests;
}

bool answered_between(const storage_seen& before, const storage_seen& now) {
    if (!before.known || !now.known || before.own != now.own) return false;
    return now.own ? before.requests != now.requests : before.writes != now.writes;
}
