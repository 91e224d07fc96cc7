# SPDX-License-Identifier: MIT
"""A request while the state storage hangs with unwritten data in the page
cache: /plorn_etc's ext4 on a virtio disk whose writes the emulator
throttles to one byte a second (block_set_io_throttle), while the guest's
requests to it never time out, as on a flash controller that stops
answering. Every sync() then waits in the kernel for good, reboot's own
included (BusyBox's reboot syncs before it asks init), and no SIGKILL
lands. The daemon gives the marker up at its deadline, and restarts the
machine itself with reboot(2) once it is still running 60 s after it asked
reboot, a second after saying so: 92 s of deadlines. Then once more with
every reboot(2) held in the kernel for good (device/heldreboot.c), as
behind a driver whose shutdown waits on the storage: the emergency restart
(SysRq's b) comes 5 s later. And a storage that writes on while reboot
does nothing: the direct restart waits for it, 30 s at a time, to 120 s."""

BUILDS = ("musl",)
STORAGES = ("ext4",)  # the disk that virtio can carry
USERLANDS = ("router",)

THROTTLE = "block_set_io_throttle plorn 0 0 1 0 0 1"  # bps, read, write; iops, read, write
# The marker's deadline and reap, 31 s; 60 s for the restart to come; 1 s
# for the line; 5 s for the emergency restart; and the commands' own time.
BOUND_S = 100
# Written by nothing yet: dirty, or submitted to the disk and waiting there.
UNWRITTEN = "$(awk '/^(Dirty|Writeback):/ { n += $2 } END { print n }' /proc/meminfo)"


def hung_storage_run(machine, held):
    """A request on a fresh disk whose writes then hang, every reboot(2)
    held too where held. The boot that restarted, and the next one's
    report of the marker and of what never reached the disk."""
    machine.virtio = True
    machine.fresh_disk()
    machine.held_reboot = held
    machine.step("S99step", f"""(
hog 9000 >/dev/console &
wait_for 90 sh -c '[ "$(cat /plorn_etc/meminfo.txt)" -lt 11720 ]'
sleep 2 # the flag rises once the rewrite has returned
sync
say "hang-now"
read -r ack </dev/console
dd if=/dev/zero of=/plorn_etc/unflushed bs=1024 count=84 2>/dev/null
say "hung unwritten={UNWRITTEN}"
request
say "requested"
sleep 30
say "still unwritten={UNWRITTEN}"
) &
""")
    # Idle guest time passes at once: a restart in guest minutes takes real
    # seconds, and none in two real minutes is none at all.
    boot = machine.boot(timeout=120, monitor_on=("hang-now", THROTTLE, "go"))
    machine.held_reboot = False
    machine.step("S10before", 'say "after marker=$(state reboot_flag.txt) mark=$(state meminfo.txt)'
                 ' record=$(state reboot_cause.txt) unflushed=$(wc -c </plorn_etc/unflushed 2>/dev/null || echo none)";'
                 ' poweroff\n')
    return boot, machine.boot()


def writing_storage_run(machine):
    """A request while the storage writes on (a file written and synced
    every second) and reboot does nothing: the boot that restarted."""
    machine.virtio = True
    machine.fresh_disk()
    machine.step("S99step", """(
hog 9000 >/dev/console &
wait_for 90 sh -c '[ "$(cat /plorn_etc/meminfo.txt)" -lt 11720 ]'
sleep 2
rm -f /sbin/reboot && printf '#!/bin/sh\\nexit 0\\n' >/sbin/reboot && chmod +x /sbin/reboot
( while :; do echo x >/plorn_etc/w; sync; sleep 1; done ) &
request
say "requested"
) &
""")
    return machine.boot(timeout=120)


def test_stuck_storage(machine, check):
    for held in (False, True):
        print(f"== {machine.build} on a {machine.core}, {machine.userland} userland, {machine.storage} on virtio:"
              " a request while the state storage hangs with unwritten data"
              + (", every reboot(2) held in the kernel" if held else ""))
        boot, after = hung_storage_run(machine, held)
        requested, unwritten = boot.at("requested"), int(boot.said("unwritten", "hung") or 0)
        still = int(boot.said("unwritten", "still") or 0)
        check(f"the storage hangs with the unwritten data kept ({unwritten} kB unwritten, {still} kB 30 s later)",
              unwritten >= 84 and still >= 84)
        took = None if None in (requested, boot.end_at) else boot.end_at - requested
        check(f"the hung storage did not stop the restart (requested {requested} s, {boot.end} {boot.end_at} s)",
              boot.end == ("reset" if held else "restart"))
        check(f"... which came within the stated {BOUND_S} s, after the marker's deadline and 60 s ({took} s)",
              took is not None and 85 <= took <= BOUND_S)
        check("... and the system log said it was made directly",
              "restarting directly with reboot(2): still running 60 s after reboot was asked" in boot.console)
        if held:
            check("... and, reboot(2) held, through SysRq's b",
                  "restarting with SysRq's b: reboot(2) did not restart within 4 s" in boot.console)
        print(f"   marker after the restart: {after.state('marker')} (given up at its deadline)")
        check("no record of the restart: the storage did not take the marker", after.state("record") is None)
        check(f"what never reached the disk is lost, as on the real device ({after.said('unflushed')} of 86016 bytes)",
              after.said("unflushed") in ("none", "0"))

    print(f"== {machine.build} on a {machine.core}, {machine.userland} userland, {machine.storage} on virtio: a request,"
          " reboot doing nothing, the storage writing on")
    boot = writing_storage_run(machine)
    requested = boot.at("requested")
    took = None if None in (requested, boot.end_at) else boot.end_at - requested
    check(f"the direct restart waited while the storage wrote, to its bound ({boot.end}, {took} s after the request)",
          boot.end == "restart" and took is not None and 120 <= took <= 130 and
          "still running 120 s after reboot was asked" in boot.console)
    check.done()
