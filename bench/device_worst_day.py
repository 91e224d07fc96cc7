# SPDX-License-Identifier: MIT
"""Usage: bench/device_worst_day.py [RUNS]   (default 5; inside script/sandbox, the images exist)

The worst day, every time: each case of the worst-day and hung-storage
scenarios (tests/device), RUNS times on a fresh disk, in guest time:

- strict overcommit, all committed memory taken or all but 300 kB (the
  daemon's shell starts, then fails), then a request or the application
  killed (the static build on the 24Kc);
- the dynamic build under strict overcommit from the start, at the
  kernel's default ratio, the application killed three periods in;
- a request while the state storage hangs with unwritten data, and the
  same with every reboot(2) held in the kernel.

Per run: the time from the cause to the kernel's restart (or its reset,
through SysRq's b), whether the restart came while the memory was still
taken, and what the next boot found: the marker, and the mark against the
lowest figure sampled before the restart. Figures only: nothing passes or
fails on them."""
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "device"))
from machine import Machine  # noqa: E402
from test_lifecycle import number  # noqa: E402
from test_stuck_storage import hung_storage_run  # noqa: E402
from test_worst_day import LEAVE_KB, dynamic_strict_run, strict_overcommit_run  # noqa: E402

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5


def report(name, results):
    took = [r[0] for r in results if r[0] is not None]
    spread = f"{min(took):.1f} to {max(took):.1f} s, median {statistics.median(took):.1f} s" if took else "none"
    print(f"   {name}: {len(took)} of {len(results)} restarted; cause to restart {spread}")
    for took, *rest in results:
        print(f"      {'no restart' if took is None else f'{took:6.1f} s'}  " + "  ".join(rest))


def marker(after):
    found = after.state("marker")
    return "marker " + ("none" if found is None else repr(found.decode(errors="replace")))


def ended(boot, cause_at):
    return None if cause_at is None or boot.end_at is None else boot.end_at - cause_at


machine = Machine("musl")
print(f"== strict overcommit on a {machine.core}, the static build (guest time)")
for leave in (0, LEAVE_KB):
    for case in ("request", "app"):
        results = []
        for _ in range(runs):
            boot, after = strict_overcommit_run(machine, case, leave)
            acted = boot.at("eater acted")
            lowest = int(boot.said("mark", "eater low") or 0) if case == "request" else \
                int(boot.said("figure", "eater lowered") or 0)
            mark = number(after.state("mark"))
            results.append((ended(boot, acted), "memory " + ("let go first" if boot.at("eater let-go") else "still taken"),
                            marker(after), f"mark {mark} kB, lowest sampled {lowest} kB"))
        report(f"{'all' if leave == 0 else f'all but {leave} kB'} taken, then "
               f"{'a request' if case == 'request' else 'the application killed'}", results)

print("== the dynamic build under strict overcommit from the start, ratio 50, on a 24Kf (guest time)")
results = []
for _ in range(runs):
    boot, after = dynamic_strict_run()
    started = boot.said("daemon", "started")
    ran = started is not None and boot.said("daemon", "three-periods") == started
    results.append((ended(boot, boot.at("app-killed")), "three periods " + ("run" if ran else "NOT run"),
                    marker(after)))
report("the application killed", results)

machine = Machine("musl", storage="ext4", userland="router")
print(f"== the state storage hangs with unwritten data, the static build on a {machine.core} (guest time)")
for held in (False, True):
    results = []
    for _ in range(runs):
        boot, after = hung_storage_run(machine, held)
        results.append((ended(boot, boot.at("requested")), f"ended by {boot.end}", marker(after),
                        f"mark {number(after.state('mark'))} kB"))
    report("a request" + (", every reboot(2) held in the kernel" if held else ""), results)
