// SPDX-License-Identifier: MIT
#include "app_watch.h"
#include "fuzz_input.h"

// Each input becomes a listing file, of which match_app_listing searches only the first 256 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_file(data, size, [](int fd) { match_app_listing(fd); });
}
