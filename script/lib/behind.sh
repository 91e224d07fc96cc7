# SPDX-License-Identifier: MIT
# behind CMD [ARG...]: runs CMD in a session of its own whose scheduling
# group (the kernel's autogroup, one a session, within which alone nice
# ranks) is niced: it takes the processor time that the rest leaves, and
# nothing waits for it. Returns CMD's status. The kernel takes a group's
# nice from one caller in 0.1 s only, hence the retries.
behind() {
    setsid -w sh -c 'for i in 1 2 3 4 5; do echo 19 >/proc/self/autogroup 2>/dev/null && break; sleep 0.2; done
exec nice -n 19 "$@"' sh "$@"
}
