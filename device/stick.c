// SPDX-License-Identifier: MIT
/* A logger on a second disk of the emulated device (a USB stick, say):
 * writes 4 KiB to DEVICE every second, each write flushed, round its first
 * 4000 KiB, and every 10 s says on the console, as the scenarios' say does,
 * the kernel's count of pages written back and the disk's of writes
 * completed: "@@ UPTIME written pages=N stick=M". One process for good,
 * its pages locked: it writes on where no new process can be made (strict
 * overcommit, every committed page taken), as a logger started before does.
 *
 * Usage: stick DEVICE NAME   (NAME: the disk's name in /proc/diskstats) */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static char text[16384];

/* The file whole into text, terminated; "" where it cannot be read. */
static const char* slurp(const char* path) {
    int fd = open(path, O_RDONLY);
    size_t got = 0;
    ssize_t n = 0;
    while (fd >= 0 && got < sizeof(text) - 1 && (n = read(fd, text + got, sizeof(text) - 1 - got)) > 0) got += n;
    if (fd >= 0) close(fd);
    text[got] = 0;
    return text;
}

/* The count'th number after the first occurrence of key, or -1. */
static long after(const char* key, int count) {
    const char* at = strstr(text, key);
    if (at == NULL) return -1;
    char* end = (char*)at + strlen(key);
    long value = -1;
    for (int i = 0; i < count; ++i) value = strtol(end, &end, 10);
    return value;
}

int main(int argc, char** argv) {
    char line[128], name[64];
    int named = argc == 3 ? snprintf(name, sizeof(name), " %s ", argv[2]) : -1;
    if (named <= 0 || (size_t)named >= sizeof(name)) {
        fprintf(stderr, "usage: stick DEVICE NAME (a name of under 60 bytes)\n");
        return 2;
    }
    static char block[4096];
    memset(block, 0x5a, sizeof(block));
    int disk = open(argv[1], O_WRONLY), console = open("/dev/console", O_WRONLY);
    if (disk < 0 || console < 0) {
        perror("stick");
        return 1;
    }
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) perror("stick: mlockall");
    for (long i = 0;; ++i) {
        if (pwrite(disk, block, sizeof(block), (i % 1000) * (off_t)sizeof(block)) < 0 || fsync(disk) != 0)
            perror("stick: write");
        if (i % 10 == 0) {
            double up = atof(slurp("/proc/uptime"));
            long pages = (slurp("/proc/vmstat"), after("\nnr_written ", 1));
            long writes = (slurp("/proc/diskstats"), after(name, 5));
            int n = snprintf(line, sizeof(line), "@@ %.2f written pages=%ld stick=%ld\n", up, pages, writes);
            if (n > 0 && (size_t)n < sizeof(line) && write(console, line, n) < 0) perror("stick: console");
        }
        sleep(1);
    }
}
