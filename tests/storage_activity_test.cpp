// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "flash_probe.h"
#include "storage_activity.h"

namespace {
template <typename Read>
bool read_text(const std::string& text, Read read) {
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    bool found = read(fileno(f));
    fclose(f);
    return found;
}

storage_seen device_line(const std::string& text, unsigned major, unsigned minor) {
    storage_seen seen = {};
    if (!read_text(text, [&](int fd) { return read_device_counts(fd, major, minor, &seen); })) seen.known = false;
    return seen;
}

// As Linux 5.5 and later lay it out (20 fields), with a partition of the
// state storage's disk and a disk whose name is long.
const char diskstats[] =
    "   1       0 ram0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
    " 179       0 mmcblk0 5120 10 90000 4000 8000 300 64000 90000 0 50000 94000 6 0 48 2 10 20\n"
    " 179       2 mmcblk0p2 4000 7 80000 3000 7000 200 56000 80000 3 40000 83000 0 0 0 0 0 0\n"
    " 254       0 dm-crypt-a-very-long-name-for-a-device-mapper-target 1 2 3 4 4294967295 6 7 8 0 10 11\n";
}  // namespace

TEST(StorageActivity, TheStateStoragesOwnLineOrItsFlash) {
    storage_seen part = device_line(diskstats, 179, 2);
    EXPECT_TRUE(part.known && !part.flash);
    EXPECT_EQ(part.writes, 7000u);
    EXPECT_EQ(part.requests, 11000u) << "reads and writes completed";
    EXPECT_TRUE(part.in_flight);
    storage_seen wide = device_line(diskstats, 254, 0);
    EXPECT_TRUE(wide.known && !wide.in_flight);
    EXPECT_EQ(wide.writes, 4294967295u);
    EXPECT_FALSE(device_line(diskstats, 179, 1).known) << "another partition's line";
    EXPECT_EQ(device_line(diskstats, 179, 0).requests, 13136u) << "discards and flushes completed are requests too";
    EXPECT_FALSE(device_line(" 179 2 mmcblk0p2 4000 7 80000\n", 179, 2).known) << "a line cut short";

    // A router's mounts: squashfs root, JFFS2 on its mtdblock, an overlay
    // over both, UBIFS on UBI, and a line too long to take whole.
    const std::string mountinfo =
        "14 1 31:2 / /rom ro,relatime shared:1 - squashfs /dev/root ro\n"
        "19 1 31:5 / /overlay rw,noatime shared:2 - jffs2 /dev/mtdblock5 rw\n"
        "20 1 0:18 / / rw,noatime shared:3 - overlay overlayfs:/overlay rw,lowerdir=/,upperdir=/overlay/upper,"
        "workdir=/overlay/work\n"
        "24 20 0:21 / /data rw,relatime - ubifs ubi1:data rw,assert=read-only,ubi=1,vol=0\n"
        "25 20 0:22 / /long rw - tmpfs " + std::string(600, 'x') + " rw\n";
    mount_seen m = {};
    EXPECT_TRUE(read_text(mountinfo, [&](int fd) { return read_mount(fd, 31, 5, &m); }));
    EXPECT_STREQ(m.type, "jffs2");
    EXPECT_TRUE(read_text(mountinfo, [&](int fd) { return read_mount(fd, 0, 18, &m); }));
    EXPECT_STREQ(m.type, "overlay");
    EXPECT_STREQ(m.upperdir, "/overlay/upper") << "what the state directory is written to";
    EXPECT_TRUE(read_text(mountinfo, [&](int fd) { return read_mount(fd, 0, 21, &m); }));
    EXPECT_STREQ(m.source, "ubi1:data");
    EXPECT_EQ(m.upperdir[0], '\0');
    EXPECT_FALSE(read_text(mountinfo, [&](int fd) { return read_mount(fd, 0, 22, &m); })) << "a line cut short";
    EXPECT_FALSE(read_text(mountinfo, [&](int fd) { return read_mount(fd, 8, 1, &m); }));

    unsigned int ubi = 9;
    for (const char* source : {"ubi1:data", "ubi1_0", "/dev/ubi1_0", "ubi1!data"}) {
        EXPECT_TRUE(ubi_device_of(source, &ubi) && ubi == 1) << source;
    }
    EXPECT_TRUE(ubi_device_of("ubi:rootfs_data", &ubi) && ubi == 0) << "the first UBI device";
    EXPECT_FALSE(ubi_device_of("/dev/mtdblock3", &ubi));
    EXPECT_FALSE(ubi_device_of("ubiquity", &ubi));
}

TEST(StorageActivity, BusyIdleAndStalledAreToldApart) {
    storage_seen idle = {true, false, false, 100, 500};
    storage_seen wrote_idle = {true, false, false, 101, 501};
    storage_seen wrote_busy = {true, false, true, 102, 502};
    storage_seen held = {true, false, true, 102, 502};
    // A write that came and went (the daemon's own check file) is no
    // storage that a stuck command waits behind; one that completes while
    // the storage holds more is.
    EXPECT_FALSE(wrote_between(idle, wrote_idle, true));
    EXPECT_TRUE(wrote_between(idle, wrote_idle, false));
    EXPECT_TRUE(wrote_between(wrote_idle, wrote_busy, true));
    EXPECT_FALSE(wrote_between(wrote_busy, held, false));

    EXPECT_TRUE(stalled_between(wrote_busy, held));
    EXPECT_FALSE(stalled_between(idle, idle)) << "idle is not hung";
    EXPECT_FALSE(stalled_between(held, storage_seen{true, false, true, 102, 503})) << "a read completed";
    EXPECT_FALSE(stalled_between(storage_seen{}, storage_seen{})) << "where nothing is known, never hung";

    // A look-up held behind reads that complete waits on a slow storage.
    EXPECT_TRUE(answered_between(held, storage_seen{true, false, true, 102, 503}));
    EXPECT_FALSE(answered_between(held, held));

    // The flash: the daemon's own reads, of which it knows no writes. One
    // outstanding at two looks, none answered between: held.
    storage_seen asked = {true, true, false, 0, 7};
    storage_seen reading = {true, true, true, 0, 7};
    storage_seen answered = {true, true, false, 0, 8};
    EXPECT_TRUE(stalled_between(reading, reading));
    EXPECT_FALSE(stalled_between(asked, reading)) << "not yet outstanding at the first look";
    EXPECT_TRUE(answered_between(reading, answered));
    EXPECT_FALSE(wrote_between(asked, answered, false)) << "a read is no write";
    EXPECT_FALSE(answered_between(idle, answered)) << "counts of two kinds";

    EXPECT_TRUE(flash_answered(16, 0));
    EXPECT_TRUE(flash_answered(-1, EIO) && flash_answered(-1, EBADMSG)) << "the chip's own errors are answers";
    EXPECT_FALSE(flash_answered(-1, ENOMEM)) << "no memory for the transfer: the flash was not asked";
}
