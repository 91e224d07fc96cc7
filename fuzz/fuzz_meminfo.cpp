// SPDX-License-Identifier: MIT
// Every reader of the kernel's /proc text, on the same input.
#include <unistd.h>

#include "fuzz_input.h"
#include "mem_sample.h"
#include "storage_activity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_file(data, size, [](int fd) {
        int matches = 0;
        read_mem_figure(fd, &matches);
        storage_seen seen = {};
        lseek(fd, 0, SEEK_SET);
        read_device_counts(fd, 8, 0, &seen);
        mount_seen mount = {};
        lseek(fd, 0, SEEK_SET);
        if (read_mount(fd, 0, 18, &mount)) {
            unsigned int ubi = 0;
            ubi_device_of(mount.source, &ubi);
        }
    });
}
