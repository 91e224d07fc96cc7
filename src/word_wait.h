// SPDX-License-Identifier: MIT
#pragma once
// Waiting on one atomic word through the kernel's futex, private to this
// process: no lock, no allocation, nothing that a C library's own
// threads code could hold. For the threads that must never wait on
// anything but their word and the clock.

#include <atomic>
#include <cstdint>

// Until the word no longer holds value.
void wait_while_equal(std::atomic<int32_t>* word, int32_t value);
// The same, or until timeout_s have passed.
void wait_while_equal(std::atomic<int32_t>* word, int32_t value, long timeout_s);
// Wakes every thread waiting on the word.
void wake_all(std::atomic<int32_t>* word);
