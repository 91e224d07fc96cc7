// SPDX-License-Identifier: MIT
#include "flash_probe.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "process_setup.h"
#include "word_wait.h"

namespace {
// The MTD character devices: /dev/mtdN is minor 2N (2N + 1 its read-only
// twin), as devtmpfs, mdev and udev name them.
const char mtd_path_fmt[] = "/dev/mtd%u";
const unsigned int mtdchar_major = 90;
// MEMGETINFO of mtd/mtd-abi.h, whose header a C library need not carry;
// the layout is the kernel's ABI, the same on every target.
struct mtd_info_abi {
    uint8_t type;
    uint32_t flags;
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};
const unsigned long mem_get_info = _IOR('M', 1, mtd_info_abi);
// Called as the kernel's own call: musl's ioctl() carries a table for
// converting other requests' time layouts, which this one has none of.
// A few bytes: the chip reads its whole page for them all the same.
const size_t read_size = 16;
// Offsets kept below 2 GiB, so that a 32-bit off_t holds them.
const uint32_t offset_max = 0x7fffffff;
const size_t stack_locked = 8 * 1024;

// Written at start, before the thread; read-only after.
int flash_fd = -1;
uint32_t block_size = 0;
uint32_t blocks = 0;

// Alone in their pages, kept from the commands' forks: the reading
// thread writes them on the last road.
struct alignas(kept_page) probe_words {
    // 1 while a read is asked for or under way: the thread waits on it.
    std::atomic<int32_t> wanted;
    std::atomic<uint32_t> answered;
    std::atomic<int32_t> started;
};
probe_words words;
}  // namespace

bool flash_answered(long result, int err) {
    return result >= 0 || (err != ENOMEM && err != EINTR && err != EAGAIN);
}

bool open_flash(unsigned int mtd) {
    char path[32];
    memset(path, 0, sizeof(path));
    int n = snprintf(path, sizeof(path), mtd_path_fmt, mtd);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(path)) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Another node under that name (a static /dev of another layout) is no
    // read of this flash.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != mtdchar_major ||
        minor(st.st_rdev) / 2 != mtd) {
        close(fd);
        return false;
    }
    mtd_info_abi info;
    memset(&info, 0, sizeof(info));
    if (syscall(SYS_ioctl, fd, mem_get_info, &info) == 0 && info.erasesize > 0) {
        uint32_t size = info.size < offset_max ? info.size : offset_max;
        block_size = info.erasesize;
        blocks = size / info.erasesize;
    }
    flash_fd = fd;
    return true;
}

void* flash_probe_thread(void*) {
    lock_stack_below(stack_locked);
    uint32_t next = 0;
    for (;;) {
        wait_while_equal(&words.wanted, 0);
        char buf[read_size];
        memset(buf, 0, sizeof(buf));
        // Another eraseblock each time: a page cached on the way (a block
        // device under the MTD, as in an emulator) is not read twice in a
        // row, and no block of a NAND is read over and over.
        off_t at = blocks > 0 ? static_cast<off_t>(next) * static_cast<off_t>(block_size) : 0;
        next = blocks > 0 ? (next + 1) % blocks : 0;
        ssize_t got = pread(flash_fd, buf, sizeof(buf), at);
        if (flash_answered(got, got < 0 ? errno : 0)) words.answered.fetch_add(1);
        words.wanted.store(0);
    }
    return nullptr;
}

void keep_flash_probe_words() { keep_from_children(&words, sizeof(words)); }

void note_flash_probe_started() { words.started.store(1); }

bool flash_probe_ready() { return flash_fd >= 0 && words.started.load() != 0; }

flash_reads look_at_flash(bool ask) {
    flash_reads seen;
    seen.outstanding = words.wanted.load() != 0;
    seen.answered = words.answered.load();
    if (ask && !seen.outstanding && flash_probe_ready()) {
        int32_t idle = 0;
        if (words.wanted.compare_exchange_strong(idle, 1)) wake_all(&words.wanted);
    }
    return seen;
}
