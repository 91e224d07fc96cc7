// SPDX-License-Identifier: MIT
#include "word_wait.h"

#include <climits>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// The kernel's futex operations (linux/futex.h, which a C library's own
// headers need not carry), private to this process.
const int futex_wait_private = 0 | 128;
const int futex_wake_private = 1 | 128;
static_assert(std::atomic<int32_t>::is_always_lock_free, "a single word on every target: one futex word, no lock");
}  // namespace

// Without a timeout, no time layout differs between C libraries.
void wait_while_equal(std::atomic<int32_t>* word, int32_t value) {
    while (word->load() == value)
        syscall(SYS_futex, reinterpret_cast<int32_t*>(word), futex_wait_private, value, nullptr, nullptr, 0);
}

// The futex call's own time layout: two longs, on 32-bit targets too.
void wait_while_equal(std::atomic<int32_t>* word, int32_t value, long timeout_s) {
    struct {
        long tv_sec;
        long tv_nsec;
    } timeout = {timeout_s, 0};
    if (word->load() == value)
        syscall(SYS_futex, reinterpret_cast<int32_t*>(word), futex_wait_private, value, &timeout, nullptr, 0);
}

void wake_all(std::atomic<int32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(word), futex_wake_private, INT_MAX, nullptr, nullptr, 0);
}
