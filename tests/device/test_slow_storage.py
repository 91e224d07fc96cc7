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
    the restart came from the direct restart after init's own sync).

Raw flash that is healthy and slow: JFFS2 and UBIFS on block2mtd over that
disk's partition, whose reads the emulator throttles to 64 KiB a second
and writes to 16 KiB a second, the page cache dropped, and at most 32 KiB
waiting in memory (vm.dirty_bytes), so that the file systems' writes go at
the flash's pace. The model's rates are measured first. The application
runs 300 s: no restart; then a granted request: a restart with the
marker."""
import re

from test_lifecycle import RECORD

BUILDS = ("musl",)
STORAGES = ("ext4", "jffs2", "ubifs")  # on virtio
USERLANDS = ("router",)
MACHINE_FILES = "{storage}-slow-lane"  # beside the other scenarios (script/device test)

THROTTLE = "block_set_io_throttle {} 0 0 65536 0 0 0"  # bytes a second of writes
BURST_MIB = 6
# The marker's deadline, stretched while the storage writes to the bound of
# every command, 120 s; the direct restart, 60 s, stretched the same way
# to 120 s; the line and the emergency, 6 s.
BOUND_S = 250
UNWRITTEN = "$(awk '/^(Dirty|Writeback):/ { n += $2 } END { print n }' /proc/meminfo)"
REQUESTS = "$(awk '{ n += $8 } END { print n }' /proc/diskstats)"  # writes completed, every disk
NOW = "$(cut -d. -f1 /proc/uptime)"
# The burst is held in memory until it has been measured, however slowly a
# loaded host lets the guest write it: fixed limits, not shares of what
# memory is free, keep its writer from being throttled, and nothing of it
# is written back (below the background limit, not yet expired). Then the
# kernel writes it back, at the disk's pace, as behind any burst.
VM = "/proc/sys/vm"
HOLD = (f"echo {16 << 20} >{VM}/dirty_bytes; echo {8 << 20} >{VM}/dirty_background_bytes;"
        f" echo 60000 >{VM}/dirty_expire_centisecs")
RELEASE = f"echo 3000 >{VM}/dirty_expire_centisecs; echo {4 << 20} >{VM}/dirty_background_bytes"
# The model's own pace, which the daemon's rule rests on: a request of
# 512 KiB completes every 8 s; twice that is the most a wait may take
# while data waits for the disk (the daemon's window is 30 s).
REQUEST_WAIT_S = 16


def slow_storage_run(machine, act, watch_s=130):
    """A boot whose state storage gets a burst of BURST_MIB written behind a
    64 KiB/s throttle, then act (shell, may be empty); the boot, and the
    next one's report of the marker and the record. The boot powers off
    once watch_s have passed without a restart."""
    storage, files = machine.storage, machine.files
    if storage == "ext4":
        machine.virtio = True
    machine.realtime = True
    machine.request_merging = False
    machine.use_files(f"{files}-slow")
    machine.fresh_disk()
    device = "plorn" if storage == "ext4" else "ide0-hd0"
    machine.step("S99step", f"""(
sleep 3
echo 512 >/sys/block/vda/queue/max_sectors_kb 2>/dev/null
say "throttle-now"
read -r ack </dev/console
{HOLD}
t={NOW}
dd if=/dev/urandom of=/plorn_etc/burst bs=65536 count={BURST_MIB * 16} 2>/dev/null
say "burst unwritten={UNWRITTEN} took=$(({NOW} - t))"
{RELEASE}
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
    machine.use_files(files)
    return boot, after


def check_pace(check, boot):
    """The model kept its pace: while the burst drained, the disk
    completed a request at least every REQUEST_WAIT_S."""
    waits = [int(w) for w in boot.reports("waited", "storage")]
    check(f"... the disk completed a request at least every {REQUEST_WAIT_S} s as it drained (longest wait"
          f" {max(waits, default=None)} s)", waits != [] and max(waits) <= REQUEST_WAIT_S)


FLASH_THROTTLE = "block_set_io_throttle plorn 0 65536 16384 0 0 0"  # bytes a second: reads, writes
FLASH_WATCH_S = 300
# Guest seconds since boot, to the hundredth.
UPTIME = "$(cut -d' ' -f1 /proc/uptime)"


def slow_flash(machine, check):
    """The healthy slow flash: its rates, 300 s of a running application,
    then a granted request."""
    print(f"== {machine.build} on a {machine.core}, {machine.userland} userland, {machine.storage} on block2mtd over"
          " virtio, reading 64 KiB and writing 16 KiB a second: the application running, then a request")
    machine.virtio = machine.realtime = True
    files = machine.files
    machine.use_files(f"{files}-slow")
    machine.fresh_disk()
    machine.step("S99step", f"""(
sleep 3
echo 32768 >/proc/sys/vm/dirty_bytes
echo 16384 >/proc/sys/vm/dirty_background_bytes
dd if=/dev/urandom of=/plorn_etc/cold bs=1024 count=256 2>/dev/null
sync
say "throttle-now"
read -r ack </dev/console
echo 3 >/proc/sys/vm/drop_caches
t={UPTIME}; cat /plorn_etc/cold >/dev/null; say "read bytes=262144 from=$t to={UPTIME}"
t={UPTIME}; dd if=/dev/urandom of=/plorn_etc/warm bs=1024 count=128 2>/dev/null; sync
say "wrote bytes=131072 from=$t to={UPTIME}"
echo 3 >/proc/sys/vm/drop_caches
say "watching"
sleep {FLASH_WATCH_S}
say "watched daemon=$(daemon_pid) application=$(pidof quillamont)"
hog 9000 >/dev/console &
wait_for 120 sh -c '[ "$(cat /plorn_etc/meminfo.txt)" -lt 11720 ]'
sleep 2
request
say "acted"
sleep 250
say "no restart"
poweroff
) &
""")
    boot = machine.boot(timeout=FLASH_WATCH_S + 600, monitor_on=("throttle-now", FLASH_THROTTLE, "go"))
    machine.step("S10before", 'say "after marker=$(state reboot_flag.txt) record=$(state reboot_cause.txt)"; poweroff\n')
    after = machine.boot()
    machine.virtio = machine.realtime = False
    machine.use_files(files)

    def rate(key):
        words = next((w for _, w in boot.lines if w.startswith(key + " ")), "")
        found = dict(re.findall(r"(\w+)=([0-9.]+)", words))
        took = float(found.get("to", 0)) - float(found.get("from", 0))
        return None if took <= 0 else round(int(found["bytes"]) / 1024 / took, 1)

    read, written = rate("read"), rate("wrote")
    # The throttle lets a first burst through at once.
    check(f"the model is slow: an uncached file read at {read} KiB/s, a file written and synced at {written} KiB/s",
          read is not None and written is not None and read <= 80 and written <= 20)
    watched = boot.at("watched")
    check(f"no restart while the application ran {FLASH_WATCH_S} s (the daemon {boot.said('daemon', 'watched')},"
          f" the application {boot.said('application', 'watched')})",
          watched is not None and (boot.said("daemon", "watched") or "").isdigit()
          and "restarting" not in boot.console[:boot.console.find("watched daemon=")])
    acted = boot.at("acted")
    took = None if None in (acted, boot.end_at) else round(boot.end_at - acted, 1)
    check(f"a granted request restarted it ({boot.end}, {took} s after it)", boot.end == "restart" and took is not None)
    record = (after.state("record") or b"").decode(errors="replace")
    check(f"... the marker kept ({after.state('marker')}), the record saying the request ({record.strip()})",
          after.state("marker") == b"1\n" and (RECORD.fullmatch(record) or [None, None])[1] == "request")
    check.done()


def test_slow_storage(machine, check):
    if machine.storage != "ext4":
        slow_flash(machine, check)
        return
    print(f"== {machine.build} on a {machine.core}, {machine.userland} userland, {machine.storage} writing 64 KiB a"
          f" second: {BURST_MIB} MiB behind it, a healthy device")
    boot, _ = slow_storage_run(machine, "")
    unwritten = int(boot.said("unwritten", "burst") or 0)
    check(f"the burst waits for the storage ({unwritten} kB unwritten, written in {boot.said('took', 'burst')} s)",
          unwritten >= BURST_MIB * 1024 - 64)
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
