// SPDX-License-Identifier: MIT
#include <cstdio>

// The parsers log every value; keep the fuzzer's own output readable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (freopen("/dev/null", "w", stdout) == nullptr) perror("freopen");
    return 0;
}
