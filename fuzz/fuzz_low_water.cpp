// SPDX-License-Identifier: MIT
#include "fuzz_input.h"
#include "low_water.h"

// Each input reaches read_low_water as an in-memory file read from its start; always returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_file(data, size, [](int fd) { read_low_water(fd); });
}
