# SPDX-License-Identifier: MIT
"""The worst day: strict overcommit (vm.overcommit_memory=2) with every
page of committed memory taken, so that no process can be created (fork
fails with ENOMEM), or all but a few hundred kB, so that the daemon's
shell starts and then fails (it cannot fork, or crashes on a refused
allocation). device/eater.c takes it once the daemon's mark shows real
low memory, lowers the figure once more, and then acts without a process
of its own: a reboot request, or the application killed. The machine
must restart while the memory is still taken, with the marker written and
the lowest figure sampled before it stored: a request's restart comes
before the next sample, the application watch's after it (the watch runs
a little after the sampling in each period), so there the lowered figure,
which no shell could store, is in the mark.

And the dynamic build under strict overcommit from the start, at the
kernel's default ratio (50: the commit limit is half the RAM), as a
firmware sets it before its services: it starts, runs its periods, and
restarts the machine with the marker when the application dies."""
from machine import Machine
from test_lifecycle import number, said_before_restart

BUILDS = ("musl",)
STORAGES = ("ext4",)
USERLANDS = ("debian",)
MACHINE_FILES = "{storage}-side"  # beside the lifecycles (script/device test)

CAUSES = {"request": "restarting: reboot request granted, free memory fell below 11720 kB (",
          "app": "restarting: no process listing ("}
# Left uncommitted in the second round: the daemon's fork (240 kB) goes
# through, what its shell needs next does not. The other processes' own
# commitments move what is left by some 100 kB either way: reboot's shell
# (little to do after its start) then starts and fails, or does not start
# at all; the listing's shell starts and fails.
LEAVE_KB = 300
SHELL_FAILED = ("reboot did not run (", "no process listing (cannot open /plorn_etc/check_app.txt)")


# The marker and the mark an earlier boot left, then a disk as fresh: the
# first step of the boot after a worst day, before the daemon starts.
AFTER = 'say "after marker=$(state reboot_flag.txt) mark=$(state meminfo.txt)"\n'
CLEARED = "rm -f /plorn_etc/*; sync\n"


def strict_overcommit_run(machine, case, leave, after=True):
    """One worst day on a fresh disk: case "request" or "app", with leave
    kB of committed memory left. The boot that restarted, and, with after,
    the next one's report of the marker and the mark; else the next run,
    with after="report", reports them first (its own disk cleared)."""
    if after == "report":
        machine.step("S10before", AFTER + CLEARED)
    else:
        machine.fresh_disk()
    whom = "request" if case == "request" else "$(pidof quillamont)"
    machine.step("S99step", f"""(
echo 100 >/proc/sys/vm/overcommit_ratio
echo 0 >/proc/sys/vm/user_reserve_kbytes
echo 2 >/proc/sys/vm/overcommit_memory
say "strict overcommit=$(cat /proc/sys/vm/overcommit_memory)"
eater 9000 {whom} 120 {leave} >/dev/console 2>&1
say "eater-ended status=$?"
) &
""")
    boot = machine.boot()
    if not after:
        return boot, None
    machine.step("S10before", AFTER + "poweroff\n")
    return boot, machine.boot()


def test_worst_day(machine, check):
    cases = [(leave, case) for leave in (0, LEAVE_KB) for case in ("request", "app")]
    runs = []
    # Each run's boot reports what the one before left, before its daemon
    # starts; a last boot reports the last one's.
    for i, (leave, case) in enumerate(cases):
        boot, _ = strict_overcommit_run(machine, case, leave, after=False if i == 0 else "report")
        runs.append(boot)
    machine.step("S10before", AFTER + "poweroff\n")
    runs.append(machine.boot())
    for (leave, case), boot, after in zip(cases, runs, runs[1:]):
        print(f"== {machine.build} on a {machine.core}, {machine.userland} userland, {machine.storage}:"
              f" strict overcommit, {'all' if leave == 0 else f'all but {leave} kB of'} committed memory taken,"
              f" then {'a request' if case == 'request' else 'the application killed'}")
        mark_before = int(boot.said("mark", "eater low") or 0)
        lowered = int(boot.said("figure", "eater lowered") or 0)
        lowest = mark_before if case == "request" else lowered
        acted, let_go = boot.at("eater acted"), boot.at("eater let-go")
        check(f"strict overcommit, committed memory taken ({boot.said('committed')} of {boot.said('limit')} kB)",
              boot.said("committed") is not None)
        check("... so that the eater cannot create a process (fork: ENOMEM)", boot.said("fork-errno") == "12")
        if leave and case == "app":
            check("... while the daemon's shell starts, and then fails",
                  any(said in boot.console for said in SHELL_FAILED))
        elif leave:
            # Which road reboot took is the commit left's, which moves by
            # some 100 kB with the other processes: its shell fails, cannot
            # start, or now and then runs. The application's case above
            # holds the failing shell; here only the restart is judged.
            road = next((said for said in SHELL_FAILED + ("reboot could not start",) if said in boot.console),
                        "reboot ran")
            print(f"   the request's reboot: {road.rstrip(' (')}")
        check(f"the daemon stored the low before (mark {mark_before} kB), the eater lowered the figure to"
              f" {lowered} kB", 0 < lowered < mark_before < 11720)
        check(f"the machine restarted after the eater acted ({acted} s), memory still taken (restart"
              f" {boot.end_at} s)", acted is not None and boot.end == "restart" and let_go is None)
        check("... and the system log said why, before the restart", said_before_restart(boot, CAUSES[case]))
        mark = number(after.state("mark", "after"))
        check("the marker is there after the restart", after.state("marker", "after") == b"1\n")
        check(f"the mark holds the lowest figure sampled before it ({mark} kB; {lowered} kB lowered, {mark_before}"
              " kB stored before)", mark is not None and mark <= lowest + 256 and (case == "request" or mark < mark_before))
    check.done()


def dynamic_strict_run():
    """The dynamic build with strict overcommit from the start, the
    application killed three periods in. The boot that restarted, and the
    next one's report of the marker."""
    machine = Machine("glibc")
    machine.use_files(MACHINE_FILES.format(storage=machine.storage))
    machine.fresh_disk()
    machine.step("S01strict", """echo 2 >/proc/sys/vm/overcommit_memory
say "strict overcommit=$(cat /proc/sys/vm/overcommit_memory) ratio=$(cat /proc/sys/vm/overcommit_ratio)"
""")
    machine.step("S99step", """(
pid=$(daemon_pid)
say "started daemon=$pid limit=$(awk '/^CommitLimit:/ { print $2 }' /proc/meminfo) committed=$(awk '/^Committed_AS:/ { print $2 }' /proc/meminfo)"
sleep 95
say "three-periods daemon=$(daemon_pid) mark=$(state meminfo.txt) status=$(/etc/init.d/check_mem status >/dev/null; echo $?)"
[ "$(daemon_pid)" = "$pid" ] && [ -n "$pid" ] && kill $(pidof quillamont) && say "app-killed"
) &
""")
    boot = machine.boot()
    machine.step("S10before", 'say "after marker=$(state reboot_flag.txt)"; poweroff\n')
    return boot, machine.boot()


def test_dynamic_build_under_strict_overcommit(check):
    print("== glibc on a 24Kf: strict overcommit at the kernel's default ratio from the start, then the application"
          " killed")
    boot, after = dynamic_strict_run()
    started = boot.said("daemon", "started")
    check(f"strict overcommit from the start, ratio 50 ({boot.said('committed', 'started')} of"
          f" {boot.said('limit', 'started')} kB committed)", "strict overcommit=2 ratio=50" in boot.console)
    check("the init script started the daemon", (started or "").isdigit())
    check("three periods later the same daemon runs, its mark stored",
          started is not None and boot.said("daemon", "three-periods") == started
          and number(boot.state("mark", "three-periods")) is not None)
    killed = boot.at("app-killed")
    check(f"the application killed ({killed} s): the machine restarted within a period ({boot.end} {boot.end_at} s)",
          killed is not None and boot.end == "restart" and boot.end_at <= killed + 35)
    check("... and the system log said why, before the restart",
          said_before_restart(boot, "restarting: /plorn/quillamont is not in the process listing"))
    check("the marker is there after the restart", after.state("marker") == b"1\n")
    check.done()
