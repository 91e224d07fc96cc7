# SPDX-License-Identifier: MIT
"""A storage that writes slowly is not one that hangs: /plorn_etc's ext4 on
a virtio disk whose writes the emulator throttles to 64 KiB a second, as a
flash writes behind a burst, with 6 MiB written and not yet on it (Dirty +
Writeback), and requests of at most 512 KiB, an eMMC's, that the emulator
does not merge, so that one completes every 8 s. Guest time is real
time here (no -icount, under which the guest's clock jumps ahead while it
waits for the disk and a slow disk looks hung). The daemon's commands that
wait behind the burst (the listing, whose file is created on that storage,
the marker's syncs) see it complete writes and wait for them:

  - a healthy device is not restarted while the burst drains, nor after;
  - the application killed on top of the burst: the machine restarts, the
    marker after it (before, the 30 s deadline gave it up, left aside, and
    the restart came from the direct restart after init's own sync)."""
from test_lifecycle import RECORD

BUILDS = ("musl",)
STORAGES = ("ext4",)  # the disk that virtio can carry
USERLANDS = ("router",)

THROTTLE = "block_set_io_throttle {} 0 0 65536 0 0 0"  # bytes a second of writes
BURST_MIB = 6
# The marker's deadline, stretched while the storage writes to the bound of
# every command, 120 s; the direct restart, 60 s, stretched the same way
# to 120 s; the line and the emergency, 6 s.
BOUND_S = 250
UNWRITTEN = "$(awk '/^(Dirty|Writeback):/ { n += $2 } END { print n }' /proc/meminfo)"
REQUESTS = "$(awk '{ n += $8 } END { print n }' /proc/diskstats)"  # writes completed, every disk
NOW = "$(cut -d. -f1 /proc/uptime)"
# The model's own pace, which the daemon's rule rests on: a request of
# 512 KiB completes every 8 s; twice that is the most a wait may take
# while data waits for the disk (the daemon's window is 30 s).
REQUEST_WAIT_S = 16


def slow_storage_run(machine, act, watch_s=130):
    """A boot whose state storage gets a burst of BURST_MIB written behind a
    64 KiB/s throttle, then act (shell, may be empty); the boot, and the
    next one's report of the marker and the record. The boot powers off
    once watch_s have passed without a restart."""
    storage = machine.storage
    if storage == "ext4":
        machine.virtio = True
    machine.realtime = True
    machine.request_merging = False
    machine.use_files(f"{storage}-slow")
    machine.fresh_disk()
    device = "plorn" if storage == "ext4" else "ide0-hd0"
    machine.step("S99step", f"""(
sleep 3
echo 512 >/sys/block/vda/queue/max_sectors_kb 2>/dev/null
say "throttle-now"
read -r ack </dev/console
dd if=/dev/urandom of=/plorn_etc/burst bs=65536 count={BURST_MIB * 16} 2>/dev/null
say "burst unwritten={UNWRITTEN}"
(
last={REQUESTS} since={NOW} longest=0
while [ {UNWRITTEN} -ge 64 ]; do
    sleep 1
    count={REQUESTS} now={NOW}
    [ "$count" = "$last" ] && continue
    [ $((now - since)) -gt $longest ] && longest=$((now - since)) && say "storage waited=$longest"
    last=$count since=$now
done
) &
{act}
sleep {watch_s}
say "watched unwritten={UNWRITTEN} daemon=$(daemon_pid)"
poweroff
) &
""")
    boot = machine.boot(timeout=watch_s + 300, monitor_on=("throttle-now", THROTTLE.format(device), "go"))
    machine.realtime = False
    machine.request_merging = True
    machine.step("S10before", 'say "after marker=$(state reboot_flag.txt) record=$(state reboot_cause.txt)"; poweroff\n')
    after = machine.boot()
    machine.use_files(storage)
    return boot, after


def check_pace(check, boot):
    """The model kept its pace: while the burst drained, the disk
    completed a request at least every REQUEST_WAIT_S."""
    waits = [int(w) for w in boot.reports("waited", "storage")]
    check(f"... the disk completed a request at least every {REQUEST_WAIT_S} s as it drained (longest wait"
          f" {max(waits, default=None)} s)", waits != [] and max(waits) <= REQUEST_WAIT_S)


def test_slow_storage(machine, check):
    print(f"== {machine.build} on a {machine.core}, {machine.userland} userland, {machine.storage} writing 64 KiB a"
          f" second: {BURST_MIB} MiB behind it, a healthy device")
    boot, _ = slow_storage_run(machine, "")
    unwritten = int(boot.said("unwritten", "burst") or 0)
    check(f"the burst waits for the storage ({unwritten} kB unwritten)", unwritten >= BURST_MIB * 1024 - 64)
    check(f"no restart while it drains, nor after (the boot ended by {boot.end}; {boot.said('unwritten', 'watched')}"
          " kB left)", boot.end == "poweroff" and (boot.said("daemon", "watched") or "").isdigit())
    check_pace(check, boot)

    print(f"== the same storage, the application killed once the burst is behind it")
    boot, after = slow_storage_run(machine, 'kill $(pidof quillamont); say "app-killed"')
    killed = boot.at("app-killed")
    took = None if None in (killed, boot.end_at) else boot.end_at - killed
    check(f"the machine restarted ({boot.end}, {took} s after the kill), within a period and the stated"
          f" {BOUND_S} s", boot.end == "restart" and took is not None and took <= 30 + BOUND_S)
    check_pace(check, boot)
    check("... the marker is there after it", after.state("marker") == b"1\n")
    record = (after.state("record") or b"").decode(errors="replace")
    check(f"... and the record says the application ({record.strip()})",
          (RECORD.fullmatch(record) or [None, None])[1] == "application")
    check.done()
