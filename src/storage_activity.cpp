// SPDX-License-Identifier: MIT
#include "storage_activity.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "flash_probe.h"
#include "proc_lines.h"

namespace {
const char state_dir[] = "/plorn_etc";
const char diskstats_path[] = "/proc/diskstats";
const char mountinfo_path[] = "/proc/self/mountinfo";
const char ubi_mtd_fmt[] = "/sys/class/ubi/ubi%u/mtd_num";
// JFFS2 says its device is the mtdblock one (minor: the MTD device's
// number), whose line counts only what goes through that block device,
// never the file system's own writes to the flash.
const unsigned mtdblock_major = 31;
// An overlay over an overlay is not followed further.
const int layers_max = 2;
// Room for a line of /proc/diskstats with its 20 fields (Linux 5.5 and
// later) each at its widest, and for a router's mountinfo lines; a longer
// one is skipped.
const size_t line_max = 511;

// Written once at start, before the threads; read-only after.
bool state_flash = false;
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

// The next blank-separated word at *at into out (cut to fit); false at the
// line's end.
bool take_word(const char** at, char* out, size_t size) {
    skip_blanks(at);
    const char* start = *at;
    const char* p = start;
    size_t n = 0;
    for (; *p != '\0' && *p != ' ' && *p != '\t' && *p != '\n'; ++p)
        if (n + 1 < size) out[n++] = *p;
    if (size > 0) out[n] = '\0';
    *at = p;
    return p != start;
}

bool rewind_fd(int fd) { return fd >= 0 && lseek(fd, 0, SEEK_SET) == 0; }

bool read_small_number(const char* path, unsigned int* value) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[16];
    memset(text, 0, sizeof(text));
    ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    uint32_t v = 0;
    const char* at = text;
    if (got <= 0 || !take_number(&at, &v)) return false;
    *value = v;
    return true;
}

// The mount of device major:minor as /proc/self/mountinfo lists it.
bool find_mount(unsigned major, unsigned minor, mount_seen* seen) {
    int fd = open(mountinfo_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = read_mount(fd, major, minor, seen);
    close(fd);
    return found;
}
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
        seen->flash = false;
        seen->requests = field[0] + field[4] + field[11] + field[15];
        seen->writes = field[4];
        seen->in_flight = field[8] != 0;
        return true;
    }
    return false;
}

bool read_mount(int fd, unsigned major, unsigned minor, mount_seen* seen) {
    memset(seen, 0, sizeof(*seen));
    proc_lines src;
    start_lines(&src, fd);
    char line[line_max + 1];
    memset(line, 0, sizeof(line));
    bool whole = false;
    while (next_line(&src, line, sizeof(line), &whole)) {
        if (!whole) continue;
        // mount id, parent id, major:minor, root, mount point, options,
        // optional fields up to "-", then type, source, the file system's
        // own options.
        const char* at = line;
        char word[line_max + 1];
        memset(word, 0, sizeof(word));
        take_word(&at, word, sizeof(word));
        take_word(&at, word, sizeof(word));
        skip_blanks(&at);
        uint32_t dev_major = 0;
        uint32_t dev_minor = 0;
        if (!take_number(&at, &dev_major) || *at != ':') continue;
        ++at;
        if (!take_number(&at, &dev_minor) || dev_major != major || dev_minor != minor) continue;
        bool separator = false;
        while (!separator && take_word(&at, word, sizeof(word))) separator = strcmp(word, "-") == 0;
        if (!separator || !take_word(&at, seen->type, sizeof(seen->type))) continue;
        take_word(&at, seen->source, sizeof(seen->source));
        take_word(&at, word, sizeof(word));
        const char upper_key[] = "upperdir=";
        for (const char* option = word; *option != '\0';) {
            size_t len = 0;
            while (option[len] != '\0' && option[len] != ',') ++len;
            if (strncmp(option, upper_key, sizeof(upper_key) - 1) == 0) {
                size_t path_len = len - (sizeof(upper_key) - 1);
                // A path cut short is no path.
                if (path_len < sizeof(seen->upperdir))
                    memcpy(seen->upperdir, option + sizeof(upper_key) - 1, path_len);
            }
            option += len;
            if (*option == ',') ++option;
        }
        return true;
    }
    return false;
}

bool ubi_device_of(const char* source, unsigned int* ubi) {
    const char dev_prefix[] = "/dev/";
    if (strncmp(source, dev_prefix, sizeof(dev_prefix) - 1) == 0) source += sizeof(dev_prefix) - 1;
    if (strncmp(source, "ubi", 3) != 0) return false;
    const char* at = source + 3;
    uint32_t number = 0;
    if (*at == ':') {
        *ubi = 0;
        return true;
    }
    if (!take_number(&at, &number) || (*at != ':' && *at != '_' && *at != '!' && *at != '\0')) return false;
    *ubi = number;
    return true;
}

bool in_ram(const char* path) {
    struct stat st;
    mount_seen mount;
    return stat(path, &st) == 0 && find_mount(major(st.st_dev), minor(st.st_dev), &mount) &&
           (strcmp(mount.type, "devtmpfs") == 0 || strcmp(mount.type, "tmpfs") == 0 || strcmp(mount.type, "ramfs") == 0);
}

storage_known find_state_storage() {
    struct stat st;
    if (stat(state_dir, &st) != 0) return storage_known::nothing;
    unsigned dev_major = major(st.st_dev);
    unsigned dev_minor = minor(st.st_dev);
    for (int layer = 0; layer < layers_max; ++layer) {
        mount_seen mount;
        bool listed = find_mount(dev_major, dev_minor, &mount);
        bool overlay = listed && (strcmp(mount.type, "overlay") == 0 || strcmp(mount.type, "overlayfs") == 0);
        if (overlay && mount.upperdir[0] == '/') {
            // What the state directory is written to: the upper layer.
            if (stat(mount.upperdir, &st) != 0) return storage_known::nothing;
            dev_major = major(st.st_dev);
            dev_minor = minor(st.st_dev);
            continue;
        }
        if (listed ? strcmp(mount.type, "jffs2") == 0 : dev_major == mtdblock_major) {
            state_flash = open_flash(dev_minor);
            return state_flash ? storage_known::flash : storage_known::nothing;
        }
        if (listed && strcmp(mount.type, "ubifs") == 0) {
            unsigned int ubi = 0;
            unsigned int mtd = 0;
            char path[48];
            memset(path, 0, sizeof(path));
            int n = ubi_device_of(mount.source, &ubi) ? snprintf(path, sizeof(path), ubi_mtd_fmt, ubi) : -1;
            state_flash = n > 0 && static_cast<size_t>(n) < sizeof(path) && read_small_number(path, &mtd) &&
                          open_flash(mtd);
            return state_flash ? storage_known::flash : storage_known::nothing;
        }
        // Any other: its own line, looked for at each look.
        state_device_known = true;
        state_major = dev_major;
        state_minor = dev_minor;
        return look_at_storage(false).known ? storage_known::own_line : storage_known::nothing;
    }
    return storage_known::nothing;
}

storage_seen look_at_storage(int diskstats_fd, bool ask) {
    storage_seen seen;
    memset(&seen, 0, sizeof(seen));
    if (state_flash) {
        if (!flash_probe_ready()) return seen;
        flash_reads reads = look_at_flash(ask);
        seen.known = true;
        seen.flash = true;
        seen.in_flight = reads.outstanding;
        seen.requests = reads.answered;
        return seen;
    }
    if (state_device_known && rewind_fd(diskstats_fd) &&
        !read_device_counts(diskstats_fd, state_major, state_minor, &seen))
        memset(&seen, 0, sizeof(seen));
    return seen;
}

storage_seen look_at_storage(bool ask) {
    if (!state_device_known) return look_at_storage(-1, ask);
    int fd = open(diskstats_path, O_RDONLY | O_CLOEXEC);
    storage_seen seen = look_at_storage(fd, ask);
    if (fd >= 0) close(fd);
    return seen;
}

bool wrote_between(const storage_seen& before, const storage_seen& now, bool busy_only) {
    // Counts of two kinds compare to nothing; the flash's writes are not
    // known.
    if (!before.known || !now.known || before.flash || now.flash || before.writes == now.writes) return false;
    return !busy_only || before.in_flight || now.in_flight;
}

bool stalled_between(const storage_seen& before, const storage_seen& now) {
    return before.known && now.known && before.flash == now.flash && before.in_flight && now.in_flight &&
           before.requests == now.requests;
}

bool answered_between(const storage_seen& before, const storage_seen& now) {
    return before.known && now.known && before.flash == now.flash && before.requests != now.requests;
}
