// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

TEST(StorageActivity, TheStateStoragesOwnLineAndThePagesNotSwapped) {
    storage_seen part = device_line(diskstats, 179, 2);
    EXPECT_TRUE(part.known && part.own);
    EXPECT_EQ(part.writes, 7000u);
    EXPECT_EQ(part.requests, 11000u) << "reads and writes completed";
    EXPECT_TRUE(part.in_flight);
    storage_seen wide = device_line(diskstats, 254, 0);
    EXPECT_TRUE(wide.known && !wide.in_flight);
    EXPECT_EQ(wide.writes, 4294967295u);
    EXPECT_FALSE(device_line(diskstats, 179, 1).known) << "another partition's line";
    EXPECT_EQ(device_line(diskstats, 179, 0).requests, 13136u) << "discards and flushes completed are requests too";
    EXPECT_FALSE(device_line(" 179 2 mmcblk0p2 4000 7 80000\n", 179, 2).known) << "a line cut short";

    uint32_t pages = 0;
    const char vmstat[] = "nr_dirty 12\nnr_written 900\nnr_written_other 5\npswpin 40\npswpout 300\n";
    EXPECT_TRUE(read_text(vmstat, [&](int fd) { return read_pages_written(fd, &pages); }));
    EXPECT_EQ(pages, 600u) << "a zram swap that writes is not the state storage";
    EXPECT_FALSE(read_text("nr_dirty 12\n", [&](int fd) { return read_pages_written(fd, &pages); }));
}

TEST(StorageActivity, BusyIdleAndStalledAreToldApart) {
    storage_seen idle = {true, true, false, 100, 500};
    storage_seen wrote_idle = {true, true, false, 101, 501};
    storage_seen wrote_busy = {true, true, true, 102, 502};
    storage_seen held = {true, true, true, 102, 502};
    // A write that came and went (the daemon's own check file) is no
    // storage that a stuck command waits behind; one that completes while
    // the storage holds more is.
    EXPECT_FALSE(wrote_between(idle, wrote_idle, true));
    EXPECT_TRUE(wrote_between(idle, wrote_idle, false));
    EXPECT_TRUE(wrote_between(wrote_idle, wrote_busy, true));
    EXPECT_FALSE(wrote_between(wrote_busy, held, false));
    // Pages written back, where the device has no line: any change.
    storage_seen pages = {true, false, false, 7, 0};
    storage_seen more_pages = {true, false, false, 8, 0};
    EXPECT_TRUE(wrote_between(pages, more_pages, true));
    EXPECT_FALSE(wrote_between(pages, wrote_busy, false)) << "counts of two kinds";

    EXPECT_TRUE(stalled_between(wrote_busy, held));
    EXPECT_FALSE(stalled_between(idle, idle)) << "idle is not hung";
    EXPECT_FALSE(stalled_between(held, storage_seen{true, true, true, 102, 503})) << "a read completed";
    EXPECT_FALSE(stalled_between(more_pages, more_pages)) << "without its own line, never known to be hung";

    // A look-up held behind reads that complete waits on a slow storage.
    EXPECT_TRUE(answered_between(held, storage_seen{true, true, true, 102, 503}));
    EXPECT_FALSE(answered_between(held, held));
    EXPECT_TRUE(answered_between(pages, more_pages));
    EXPECT_FALSE(answered_between(pages, wrote_busy)) << "counts of two kinds";
}
