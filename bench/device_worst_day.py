# SPDX-License-Identifier: MIT
"""Usage: bench/device_worst_day.py [RUNS [storage|flash [jffs2|ubifs]]]
(default 5; inside script/sandbox, the images exist)

The worst day, every time: each case of the worst-day and stuck-storage
scenarios (tests/device), RUNS times on a fresh disk, in guest time:

- strict overcommit, all committed memory taken or all but 300 kB (the
  daemon's shell starts, then fails), then a request or the application
  killed (the static build on the 24Kc);
- the dynamic build under strict overcommit from the start, at the
  kernel's default ratio, the application killed three periods in;
- the state storage's writes hang with unwritten data, then a request,
  also with every reboot(2) held in the kernel; its reads hang too, the
  page cache dropped: each cause of the scenario; its writes hang beside
  a zram swap that keeps writing; the daemon's binary on it;
- raw flash (JFFS2, UBIFS on block2mtd, in real time) stops, reads and
  writes: the application killed, alone and beside a stick that a logger
  writes to; a request under strict overcommit beside the stick;
- a ps that never returns, the storage healthy: the listing's restart.

With "storage", the last three only; with "flash", raw flash only (on
the one flash named, so that two runs can share the real time it waits).

Per run: the time from the cause (or, for the stuck storage, from the
daemon's decision) to the kernel's restart (or its reset, through SysRq's
b), and what the next boot found. Figures only: nothing passes or fails on
them."""
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "device"))
from machine import Machine  # noqa: E402
from test_lifecycle import number  # noqa: E402
from test_stuck_storage import (ALL_HUNG, DEAD, FLASH_CASES, HUNG, LOW, binary_run, decided_at, flash_run,  # noqa: E402
                                stuck_storage_run, swap_run)
from test_worst_day import LEAVE_KB, dynamic_strict_run, strict_overcommit_run  # noqa: E402

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
storage_only = sys.argv[2:3] in (["storage"], ["flash"])
flash_only = sys.argv[2:3] == ["flash"]
flashes = sys.argv[3:4] if flash_only and sys.argv[3:4] else ["jffs2", "ubifs"]


def report(name, results):
    took = [r[0] for r in results if r[0] is not None]
    spread = f"{min(took):.1f} to {max(took):.1f} s, median {statistics.median(took):.1f} s" if took else "none"
    print(f"   {name}: {len(took)} of {len(results)} restarted; to the restart {spread}")
    for took, *rest in results:
        print(f"      {'no restart' if took is None else f'{took:6.1f} s'}  " + "  ".join(rest))


def marker(after):
    found = after.state("marker")
    return "marker " + ("none" if found is None else repr(found.decode(errors="replace")))


def ended(boot, cause_at):
    return None if cause_at is None or boot.end_at is None else boot.end_at - cause_at


def direct(boot):
    """How the restart came: the last resort's reason, or init's."""
    for line in boot.console.splitlines():
        if "restarting directly with reboot(2): " in line:
            return "direct: " + line.split("reboot(2): ", 1)[1]
    return "through init" if "Requesting system reboot" in boot.console else "no line"


machine = Machine("musl")
print(f"== strict overcommit on a {machine.core}, the static build (guest time, from the cause)")
for leave in () if storage_only else (0, LEAVE_KB):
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

print("== the dynamic build under strict overcommit from the start, ratio 50, on a 24Kf (guest time, from the kill)")
results = []
for _ in range(0 if storage_only else runs):
    boot, after = dynamic_strict_run()
    started = boot.said("daemon", "started")
    ran = started is not None and boot.said("daemon", "three-periods") == started
    results.append((ended(boot, boot.at("app-killed")), "three periods " + ("run" if ran else "NOT run"),
                    marker(after)))
report("the application killed", results)

machine = Machine("musl", storage="ext4", userland="router")
print(f"== the state storage stops answering, the static build on a {machine.core} (guest time, from the decision)")
cases = [("its writes hang, a request", lambda: stuck_storage_run(machine, HUNG, prepare=LOW)),
         ("the same, every reboot(2) held", lambda: stuck_storage_run(machine, HUNG, prepare=LOW, held=True))]
cases += [(f"its reads hang too: {what}", lambda p=prepare, a=act: stuck_storage_run(machine, a, ALL_HUNG, p))
          for what, prepare, act in DEAD]
cases += [("its writes hang, a zram swap writing beside, a request", lambda: swap_run(machine)),
          ("the daemon's binary on it, the application killed", lambda: binary_run(machine))]
for name, run in [] if flash_only else cases:
    results = []
    for _ in range(runs):
        boot, after = run()
        results.append((ended(boot, decided_at(boot)), f"ended by {boot.end}", direct(boot), marker(after)))
    report(name, results)

for storage in flashes:
    flash = Machine("musl", storage=storage, userland="router", virtio=True)
    print(f"== {storage} on block2mtd over virtio stops answering, reads and writes, the static build on a {flash.core}"
          " (real time, from the decision; the cause's own time in brackets)")
    cases = [(FLASH_CASES[0][0], *FLASH_CASES[0][1:], False)] + \
        [(f"{what}, a stick writing beside it", prepare, act, True) for what, prepare, act in FLASH_CASES]
    for name, prepare, act, stick in cases:
        results = []
        for _ in range(runs):
            boot = flash_run(flash, prepare, act, stick)
            cause = ended(boot, boot.at("acted") or boot.at("eater acted"))
            results.append((ended(boot, decided_at(boot)), f"ended by {boot.end}",
                            "from the cause " + ("none" if cause is None else f"{cause:.1f} s"), direct(boot)))
        report(name, results)

print(f"== a ps that never returns, the storage healthy, on a {machine.core} (guest time, from the ps stuck)")
results = []
for _ in range(0 if flash_only else runs):
    machine.fresh_disk()
    machine.step("S99step", """(
sleep 35 # the daemon's first two checks done
say "clock at=$(date +%H:%M:%S)"
rm -f /bin/ps && printf '#!/bin/sh\\nexec sleep 100000\\n' >/bin/ps && chmod +x /bin/ps
say "ps-stuck"
) &
""")
    boot = machine.boot()
    machine.step("S10before", 'say "after marker=$(state reboot_flag.txt)"; poweroff\n')
    after = machine.boot()
    decided = ended(boot, decided_at(boot))
    results.append((ended(boot, boot.at("ps-stuck")), f"ended by {boot.end}",
                    "decision to restart " + ("none" if decided is None else f"{decided:.1f} s"), marker(after)))
report("the listing stuck (from the ps replaced; the next check comes within 30 s)", results)
