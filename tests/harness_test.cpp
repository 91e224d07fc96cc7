// SPDX-License-Identifier: MIT
// The simulated device's own reads, where they meet what no test can time.

#include <gtest/gtest.h>

#include "device.h"

// A process of the sandbox may end between the harness's open of one of
// its /proc files and the read, which then fails (ESRCH), as a read of a
// directory does (EISDIR). The C++ library throws inside the read and
// catches it again: the file reads as empty, where a test program that
// cannot unwind aborts.
TEST(Harness, AFileWhoseReadFailsReadsAsEmpty) {
    EXPECT_EQ(device::read_file("/"), "");
}
