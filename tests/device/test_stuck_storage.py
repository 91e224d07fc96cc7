# SPDX-License-Identifier: MIT
"""The state storage stops answering: /plorn_etc's ext4 on a virtio disk
whose requests the emulator throttles to one byte a second, while the
guest's requests to it never time out, as on a flash controller that
hangs. Every sync() then waits in the kernel for good, reboot's own
included (BusyBox's reboot syncs before it asks init), and no SIGKILL
lands. On raw flash the same: JFFS2 and UBIFS on block2mtd over that
disk's one partition, the page cache dropped once it stopped.

- Its writes hang with unwritten data in the page cache, then a request:
  the marker's command completes nothing for 30 s, so the daemon restarts
  the machine itself with reboot(2), without reboot or init; once more
  with every reboot(2) held in the kernel for good (device/heldreboot.c),
  as behind a driver whose shutdown waits on the storage: SysRq's b comes
  5 s later.
- Its reads hang too, the page cache dropped, so that the first look-up of
  a state file waits for good: the application killed; a request; a
  request under strict overcommit with every committed page taken; a
  request whose reboot's shell dies. The deciding thread waits in the
  kernel; the last resort, armed at the decision, sees the device hold
  requests that it never completes.
- Its writes hang under memory pressure, beside a zram swap that a working
  set larger than memory keeps writing: the swap is not the state
  storage answering.
- The daemon's own binary and the shell of its commands on that storage,
  its memory pushed to the edge first, then everything hangs and the
  application is killed: its locked pages need no read, and while the
  commands' children wait before their exec for good, the last resort
  faults no page in (none of its pages is shared with them).
- The storage writes on while reboot does nothing (real time): the direct
  restart waits for it, 30 s at a time, to 120 s after reboot was asked.

- Raw flash (JFFS2, UBIFS), of which the kernel counts nothing: it stops,
  its reads too, beside a second disk (a USB stick) that a logger writes
  to every second, which moves the kernel's count of pages written back;
  the application killed, then a request under strict overcommit with
  every committed page taken. The model shows that the flash stopped: a
  read of a file that it holds never returns.

Each restart comes within the bound the README states, from the decision."""
import re

BUILDS = ("musl",)
STORAGES = ("ext4", "jffs2", "ubifs")  # on virtio
USERLANDS = ("router",)
MACHINE_FILES = "{storage}-lane"  # beside the other scenarios (script/device test)

# bps, read, write; iops, read, write. The throttle lets the first request
# of each kind through at once, then holds the next for an hour: the host
# makes that first one itself, past the state storage, the machine paused
# (its requests drained), so that the guest's last answer came before.
WRITES_HUNG = ("stop", "block_set_io_throttle plorn 0 0 1 0 0 1", 'qemu-io plorn "write -z {past} 4096"', "cont")
ALL_HUNG = ("stop", "block_set_io_throttle plorn 0 1 1 0 1 1", 'qemu-io plorn "read {past} 4096"', *WRITES_HUNG[2:])
BOUND_S = 70  # from the decision
# Written by nothing yet: dirty, or submitted to the disk and waiting there.
UNWRITTEN = "$(awk '/^(Dirty|Writeback):/ { n += $2 } END { print n }' /proc/meminfo)"
LOW = """hog 9000 >/dev/console &
hog=$!
wait_for 90 sh -c '[ "$(cat /plorn_etc/meminfo.txt)" -lt 11720 ]'
sleep 2 # the flag rises once the rewrite has returned
"""
DIRECT = ("the storage of /plorn_etc completed nothing for 30 s", "the marker's write completed nothing within 30 s")
FLASH_DIRECT = ("the flash of /plorn_etc answered no read for 30 s", "the marker's write completed nothing within 30 s")


def stuck_storage_run(machine, act, throttle=WRITES_HUNG, prepare="", held=False, args="", timeout=300, after=True):
    """A boot on a fresh disk: prepare (shell, the memory low where it
    needs), then the storage stops (throttle; where reads stop too, the
    page cache is dropped first), then act, which says "acted" as it
    gives the cause. The boot, and, with after, the next one's report of
    the marker and the record."""
    machine.virtio, machine.held_reboot, machine.kernel_args = True, held, args
    machine.fresh_disk()
    machine.step("S99step", f"""(
{prepare}
say "clock at=$(date +%H:%M:%S)"
sync
say "hang-now"
read -r ack </dev/console
{'echo 3 >/proc/sys/vm/drop_caches; say "stopped"' if throttle == ALL_HUNG else ''}
{act}
) &
""")
    # Idle guest time passes at once: a restart in guest minutes takes real
    # seconds alone, and a few times that beside the other lanes' work;
    # none in five real minutes is none at all.
    hang = tuple(command.format(past=machine.past_storage) for command in throttle)
    boot = machine.boot(timeout=timeout, monitor_on=("hang-now", hang, "go"))
    machine.held_reboot, machine.kernel_args, machine.stick = False, "", False
    if not after:
        return boot, None
    machine.step("S10before", 'say "after marker=$(state reboot_flag.txt) record=$(state reboot_cause.txt)'
                 ' unflushed=$(wc -c </plorn_etc/unflushed 2>/dev/null || echo none)"; poweroff\n')
    return boot, machine.boot()


def decided_at(boot):
    """Guest time of the daemon's decision: its cause line's clock time on
    the console, set against the step's report of clock and uptime."""
    line = re.search(r"(\d\d):(\d\d):(\d\d) \S+ daemon\.err check_mem\[\d+\]: restarting: ", boot.console)
    clock = boot.said("at", "clock")
    if line is None or clock is None:
        return None
    seconds = [int(a) * 3600 + int(b) * 60 + int(c) for a, b, c in (line.groups(), clock.split(":"))]
    return boot.at("clock") + (seconds[0] - seconds[1]) % 86400


def check_bound(check, boot, reason=DIRECT, end="restart"):
    """The restart came directly within the bound of the decision, or,
    where the decision's line never reached the console (the daemon does
    not wait on the system log, which may drop a line with every
    committed page taken), of the cause before it: a bound that holds
    from the cause holds from the decision."""
    decided, since = decided_at(boot), "the decision"
    if decided is None:
        decided, since = boot.at("acted"), "the cause, the decision's line lost"
    took = None if None in (decided, boot.end_at) else boot.end_at - decided
    check(f"the machine restarted ({boot.end} at {boot.end_at} s) within the stated {BOUND_S} s of {since}"
          f" ({took} s)", boot.end == end and took is not None and took <= BOUND_S + 1)
    # The daemon's first cause says which road a failure took.
    cause = re.search(r"check_mem\[\d+\]: restarting: ([^\n]*)", boot.console)
    print(f"   the daemon's cause: {cause and cause.group(1)}")
    said = re.findall(r"check_mem\[\d+\]: restarting directly with reboot\(2\): ([^(\n]*) \(", boot.console)
    check(f"... directly: {said}", said != [] and said[0] in reason)
    check("... neither reboot nor init asked", "Requesting system reboot" not in boot.console)


HUNG = f"""dd if=/dev/zero of=/plorn_etc/unflushed bs=1024 count=84 2>/dev/null
say "hung unwritten={UNWRITTEN}"
request
say "acted"
sleep 30
say "still unwritten={UNWRITTEN}"
"""
KILL = 'kill $(pidof quillamont); say "acted"'
REQUEST = 'request; say "acted"'
STRICT = """echo 100 >/proc/sys/vm/overcommit_ratio
echo 0 >/proc/sys/vm/user_reserve_kbytes
echo 2 >/proc/sys/vm/overcommit_memory
say "clock at=$(date +%H:%M:%S)"
exec eater 9000 request 120 0 hang >/dev/console 2>&1"""
# (what, prepare, act): the storage's reads hanging too, the page cache dropped.
DEAD = (("the application killed", "", KILL), ("a request", LOW, REQUEST),
        ("a request, reboot's shell set to die", LOW + "printf '#!/bin/sh\\nkill -SEGV $$\\n' >/sbin/reboot.new &&"
         " chmod +x /sbin/reboot.new && rm -f /sbin/reboot && mv /sbin/reboot.new /sbin/reboot", REQUEST),
        ("a request under strict overcommit, every committed page taken", STRICT, ""))
# The daemon's code, its size or what of it is resident, in kB.
CODE = ("$(awk '/^[0-9a-f]+-/ { code = $2 ~ /x/ && $6 == \"/usr/sbin/check_mem\" } code && /^%s:/ { n += $2 }"
        " END { print n + 0 }' /proc/$pid/smaps)")


def swap_run(machine, after=True):
    """Writes hang under memory pressure, a zram swap writing beside: a
    working set larger than memory, then 512 kB unflushed and a request."""
    return stuck_storage_run(machine, """dd if=/dev/zero of=/plorn_etc/unflushed bs=1024 count=512 2>/dev/null &
sleep 1
request
say "acted"
""", prepare=LOW + """echo 32M >/sys/block/zram0/disksize && mkswap /dev/zram0 >/dev/null && swapon /dev/zram0
kill $hog
hog churn 40000 &
( while :; do say "swap writes=$(awk '$3 == "zram0" { print $8 }' /proc/diskstats)"; sleep 5; done ) &
sleep 10
""", args="plorn_swap=zram", after=after)


def binary_run(machine, after=True):
    """The daemon, and the shell its commands run, from the storage that
    then hangs, memory at its edge for 20 s first; then the application
    killed: every command's child waits in its exec for good. Every 2 s,
    the last resort's page faults (the daemon's fourth thread) and the
    processes in D state."""
    # The sampler runs the image's own BusyBox, started before the storage
    # hangs: a shell from the storage, whose pages the pressure took, would
    # wait on it in each fork before its exec.
    machine.step("S50binary", """cp /usr/sbin/check_mem /plorn_etc/check_mem && cp /bin/busybox /plorn_etc/sh && sync
mount -o bind /plorn_etc/check_mem /usr/sbin/check_mem
cat >/tmp/faults <<'SAMPLER'
. /usr/lib/scenario.sh
last=$(ls /proc/$1/task | sort -n | sed -n 4p)
while :; do say "last-resort faults=$(cut -d' ' -f10 /proc/$1/task/$last/stat)\
 held=$(grep -l '^State:.D' /proc/[0-9]*/status 2>/dev/null | wc -l)"; sleep 2; done
SAMPLER
ln -sf /plorn_etc/sh /bin/sh
""")
    return stuck_storage_run(machine, KILL, ALL_HUNG, f"""sleep 5
pid=$(daemon_pid)
/bin/busybox sh /tmp/faults $pid &
hog 2000 >/dev/null 2>&1 &
sleep 20
say "pressed daemon=$pid code={CODE % 'Size'} resident={CODE % 'Rss'} locked=$(awk '/^VmLck:/ {{ print $2 }}' /proc/$pid/status)"
kill $!
""", after=after)


def check_kept(check, boot):
    """The last resort faulted in no page while commands' children waited
    before their exec, from the decision to the restart."""
    decided = decided_at(boot)
    seen = [(t, int(f), int(h)) for t, words in boot.lines if words.startswith("last-resort ")
            for f, h in re.findall(r"faults=(\d+) held=(\d+)", words) if decided is not None and t >= decided]
    check(f"... the last resort faulted in no page while children waited before their exec ({seen[:1]} ..."
          f" {seen[-1:]}: time, its faults, processes in D state)",
          len(seen) >= 3 and max(h for _, _, h in seen) >= 1 and seen[0][1] == seen[-1][1])


# Raw flash: a second disk that a logger writes to every second, flushed;
# the kernel's count of pages written back and the stick's own writes,
# every 10 s. One process (device/stick.c), started before memory runs
# out: a loop of dd and awk could not write on where every committed page
# is taken.
STICK = "stick /dev/vdb vdb &\n"
# A file on the flash, written before it stops, read once it has.
COLD = "dd if=/dev/urandom of=/plorn_etc/cold bs=1024 count=64 2>/dev/null\n"
READ_COLD = '( cat /plorn_etc/cold >/dev/null; say "cold read returned" ) &\n'


# (what, prepare, act) on raw flash.
FLASH_CASES = (("the application killed", COLD, READ_COLD + KILL),
               ("a request under strict overcommit, every committed page taken", STRICT, ""))


def flash_run(machine, prepare, act, stick=True):
    """The raw flash stops, reads and writes, the page cache dropped; with
    stick, beside a second disk that a logger writes to. In real time:
    under -icount the emulator now and then loses the completion of one
    of block2mtd's single-page reads of the disk, and the guest waits for
    it for good (JFFS2's mount, which reads every block: 9 of 12 boots;
    reading /dev/mtd0 whole: 5 of 6; in real time none of 18)."""
    machine.stick = stick
    machine.realtime = True
    # Files of their own: not the JFFS2 on phram of the same machine.
    files = machine.files
    machine.use_files(f"{files}-stopped")
    boot, _ = stuck_storage_run(machine, act, ALL_HUNG, (STICK if stick else "") + prepare, timeout=240, after=False)
    machine.use_files(files)
    machine.realtime = False
    return boot


def flash_cases(machine, check):
    """JFFS2 or UBIFS on block2mtd that stops, reads and writes, beside a
    stick that keeps writing: the application killed; a request under
    strict overcommit, every committed page taken."""
    for case, prepare, act in FLASH_CASES:
        print(f"== {machine.build} on a {machine.core}, {machine.userland} userland, {machine.storage} on block2mtd over"
              f" virtio: the flash stops, reads and writes, a stick writing beside it; {case}")
        boot = flash_run(machine, prepare, act)
        stopped = boot.at("dropped caches") or boot.at("stopped")
        written = [(t, int(p), int(k)) for t, words in boot.lines if words.startswith("written ")
                   for p, k in re.findall(r"pages=(\d+) stick=(\d+)", words)]
        after = [w for w in written if stopped is not None and w[0] > stopped]
        if READ_COLD in act:
            check(f"the flash stopped: a read of a file it holds never returned ({boot.at('cold read returned')})",
                  boot.at("cold read returned") is None)
        check(f"... while the stick wrote on, and the kernel's count of pages written back moved (after the stop:"
              f" {after[:1]} ... {after[-1:]})", len(after) >= 2 and after[-1][1] > after[0][1] and after[-1][2] > after[0][2])
        if "eater" in prepare:
            check(f"... no process can be created (fork: errno {boot.said('fork-errno')})",
                  boot.said("fork-errno") == "12" and boot.at("eater acted") is not None)
        cause = boot.at("acted")
        print(f"   the cause at {cause} s, the restart {None if None in (cause, boot.end_at) else round(boot.end_at - cause, 1)}"
              " s after it")
        check_bound(check, boot, FLASH_DIRECT)
    check.done()


def test_stuck_storage(machine, check):
    if machine.storage != "ext4":
        flash_cases(machine, check)
        return
    for held in (False, True):
        print(f"== {machine.build} on a {machine.core}, {machine.userland} userland, {machine.storage} on virtio:"
              " a request while its writes hang with unwritten data"
              + (", every reboot(2) held in the kernel" if held else ""))
        boot, after = stuck_storage_run(machine, HUNG, prepare=LOW, held=held)
        unwritten, still = int(boot.said("unwritten", "hung") or 0), int(boot.said("unwritten", "still") or 0)
        check(f"the storage hangs with the unwritten data kept ({unwritten} kB unwritten, {still} kB 30 s later)",
              unwritten >= 84 and still >= 84)
        check_bound(check, boot, end="reset" if held else "restart")
        if held:
            check("... and, reboot(2) held, through SysRq's b",
                  "restarting with SysRq's b: reboot(2) did not restart within 4 s" in boot.console)
        print(f"   marker after the restart: {after.state('marker')} (given up at its deadline)")
        check("no record of the restart: the storage did not take the marker", after.state("record") is None)
        check(f"what never reached the disk is lost, as on the real device ({after.said('unflushed')} of 86016 bytes)",
              after.said("unflushed") in ("none", "0"))

    for case, prepare, act in DEAD:
        print(f"== the same, its reads hanging too, the page cache dropped: {case}")
        boot, _ = stuck_storage_run(machine, act, ALL_HUNG, prepare, after=False)
        if "eater" in prepare:
            check(f"... no process can be created (fork: errno {boot.said('fork-errno')})",
                  boot.said("fork-errno") == "12" and boot.at("eater acted") is not None)
        check_bound(check, boot)

    print("== its writes hanging under memory pressure, a zram swap writing beside it, then a request")
    boot, _ = swap_run(machine, after=False)
    swap = [int(w) for w in boot.reports("writes", "swap")]
    acted = boot.at("acted")
    during = [t for t, words in boot.lines if "swap writes=" in words and acted is not None and t > acted]
    check(f"the swap wrote all along ({swap[:2]} ... {swap[-2:]} pages; {len(during)} reports after the request)",
          len(swap) >= 3 and swap == sorted(swap) and swap[-1] > swap[0] and len(during) >= 2)
    check_bound(check, boot)

    print("== the daemon's own binary on that storage, memory at its edge first, then everything hangs and the"
          " application is killed")
    boot, _ = binary_run(machine, after=False)
    size, resident, locked = (int(boot.said(k, "pressed") or 0) for k in ("code", "resident", "locked"))
    check(f"the daemon ran from that storage, its code all in memory after the pressure ({resident} of {size} kB),"
          f" locked ({locked} kB)", size > 0 and resident == size and locked >= size)
    check_bound(check, boot)
    check_kept(check, boot)

    print(f"== {machine.build} on a {machine.core}, {machine.userland} userland, {machine.storage} on virtio: a request,"
          " reboot doing nothing, the storage writing on (real time)")
    machine.realtime = True
    boot, _ = stuck_storage_run(machine, """( i=0; while :; do echo $i >/plorn_etc/w; sync; i=$((i + 1))
[ $((i % 10)) = 0 ] && say "writer synced=$i writes=$(awk '$3 == "vda" { print $8 }' /proc/diskstats)"; sleep 1
done ) &
request
say "acted"
""", ("info status",), LOW + "rm -f /sbin/reboot && printf '#!/bin/sh\\nexit 0\\n' >/sbin/reboot && chmod +x /sbin/reboot",
                                timeout=300, after=False)
    machine.realtime = False
    acted = boot.at("acted")
    took = None if None in (acted, boot.end_at) else boot.end_at - acted
    check(f"the direct restart waited while the storage wrote, to its bound ({boot.end}, {took} s after the request)",
          boot.end == "restart" and took is not None and 120 <= took <= 130 and
          "still running 120 s after reboot was asked" in boot.console)
    synced = [(t, int(w)) for t, words in boot.lines if "writer synced" in words for w in re.findall(r"writes=(\d+)", words)]
    gaps = [b[0] - a[0] for a, b in zip(synced, synced[1:])] + [boot.end_at - synced[-1][0] if synced and boot.end_at else 99]
    check(f"... the writer's syncs completed writes the whole wait (reports every {max(gaps, default=None)} s at most)",
          len(synced) >= 10 and all(b[1] > a[1] for a, b in zip(synced, synced[1:])) and max(gaps) <= 15)
    check.done()
