# SPDX-License-Identifier: MIT
"""Usage: bench/device_footprint.py [CYCLES]   (default 100; inside script/sandbox, the images exist)

Figures only, nothing passes or fails on them: the daemon's footprint on
the emulated MIPS kernel after 10 and after CYCLES periods, on both device
builds, beside a floor program (three threads that only sleep, built the
same way) and, on the glibc image, Debian's earlyoom:mipsel with --dryrun:
resident figures, the address space (VmSize) and what strict overcommit
charges for it and for each command's fork (its private writable
mappings); the static build's resident budgets; then the time from a
granted request to the restart, in guest time; and how deep each thread's
stack went on the roads to a restart: a granted request, a listing that
stops until it counts as stuck (the daemon looks for its progress every
second meanwhile), and the last resort's own (reboot doing nothing, every
reboot(2) held in the kernel: read while its thread waits in that call)."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "device"))
from machine import CACHE, PRESETS, ROOT, Machine, run  # noqa: E402
from test_stuck_storage import WRITES_HUNG  # noqa: E402

cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 100
# What strict overcommit charges for a process (its private writable
# mappings), and, with "fork", for each fork of it (less the mappings kept
# from a child: "dc" among their flags), in kB.
CHARGE = """charge_kb() {
    awk -v fork="$2" '/^[0-9a-f]+-[0-9a-f]+ / { w = $2 ~ /^rw.p$/ } /^Size:/ { size = $2 }
        /^VmFlags:/ { if (w && !(fork && / dc/)) n += size } END { print n + 0 }' /proc/$1/smaps
}
"""
# For each thread but the first, the bytes of its stack's mapping that were
# ever used: from the mapping's top down to its lowest word that is not
# zero (a fresh page is all zeros; a stack that reached it leaves return
# addresses and saved registers there).
STACK_USE = """stack_use() {
    local pid=$1 t sp start end n range perms rest
    for t in /proc/$pid/task/*; do
        [ "${t##*/}" = "$pid" ] && continue
        set -- $(cat $t/syscall)
        sp=$(($8))
        while read -r range perms rest; do
            start=$((0x${range%-*})); end=$((0x${range#*-}))
            [ $sp -ge $start ] && [ $sp -lt $end ] || continue
            n=$(dd if=/proc/$pid/mem bs=4096 skip=$((start / 4096)) count=$(((end - start) / 4096)) 2>/dev/null |
                hexdump -v -e '1/4 "%08x\\n"' | awk '$1 != "00000000" { print NR; exit }')
            say "stack tid=${t##*/} size=$((end - start)) used=$((end - start - (n - 1) * 4))"
        done </proc/$pid/maps
    done
}
"""
last = {}  # (build, program) -> figures after the last measurement
for build in ("musl", "glibc"):
    machine = Machine(build)
    peers = ["floor_program"] + (["earlyoom"] if build == "glibc" else [])
    floor = machine.dir / "floor_program"
    run("mipsel-linux-gnu-strip", "-o", floor, ROOT / "build" / PRESETS[build] / "bench" / "floor_program")
    machine.file("usr/bin/floor_program", floor.read_bytes(), 0o755)
    if build == "glibc":
        machine.file("usr/bin/earlyoom", (CACHE / "mipsel-earlyoom/usr/bin/earlyoom").read_bytes(), 0o755)
    machine.step("S96peers", "/usr/bin/floor_program </dev/null >/dev/null 2>&1 &\n"
                 "[ -x /usr/bin/earlyoom ] && /usr/bin/earlyoom --dryrun -r 3600 </dev/null >/dev/null 2>&1 &\ntrue\n")
    machine.step("S99measure", CHARGE + f"""(
started=$(($(cut -d' ' -f22 /proc/$(daemon_pid)/stat) / 100))
measure() {{ # after N periods: in the middle of period N + 1
    until=$((started + ($1 - 1) * 30 + 15))
    while [ "$(cut -d. -f1 /proc/uptime)" -lt $until ]; do sleep 5; done
    for name in check_mem {' '.join(peers)}; do
        if [ $name = check_mem ]; then p=$(daemon_pid); else p=$(pidof $name | cut -d' ' -f1); fi
        say "fp cycles=$1 name=$name $(grep -E '^(VmRSS|RssAnon|VmLck|VmSize|Threads):' /proc/$p/status | tr -d ' \\t' |
            tr ':\\n' '= ' | sed 's/kB//g')Pss=$(grep '^Pss:' /proc/$p/smaps_rollup | tr -dc 0-9) charge=$(charge_kb $p) fork=$(charge_kb $p fork)"
    done
}}
measure 10
measure {cycles}
poweroff
) &
""")
    machine.fresh_disk()
    boot = machine.boot(timeout=3600)
    if boot.end != "poweroff":
        sys.exit(f"footprint: the measuring boot ended by {boot.end}")
    print(f"   {build + ', after N cycles':22} {'N':>8} {'VmRSS':>8} {'RssAnon':>8} {'Pss':>8} {'VmLck':>8}"
          f" {'threads':>8} {'VmSize':>8} {'charged':>8} {'a fork':>8}")
    for _, words in boot.lines:
        if words.startswith("fp "):
            f = dict(w.split("=", 1) for w in words.split()[1:])
            print(f"   {f['name']:22} {f['cycles']:>8} {f['VmRSS']:>8} {f['RssAnon']:>8} {f['Pss']:>8} {f['VmLck']:>8}"
                  f" {f['Threads']:>8} {f['VmSize']:>8} {f['charge']:>8} {f['fork']:>8}")
            last[build, f["name"]] = {k: int(v) for k, v in f.items() if v.isdigit()}

    # A granted request, timed from the tool's start to init's shutdown and
    # to the restart: while memory is still low, and once it has recovered
    # (the flag stays up).
    for pressure in ("low", "recovered"):
        for _ in range(2):
            machine.step("S99request", f"""(
hog 9000 >/dev/null &
wait_for 90 sh -c '[ "$(cat /plorn_etc/meminfo.txt)" -lt 11720 ]'
sleep 1 # the flag rises just after the mark is written
[ {pressure} = recovered ] && kill $! && sleep 3
say "request figure=$(figure)"
check_mem_request >/dev/null 2>&1
) &
""")
            machine.fresh_disk()  # a fresh mark, so that its fall shows the sample that raised the flag
            boot = machine.boot()
            asked = boot.at("request")
            print(f"   memory {pressure:9} ({boot.said('figure'):>5} kB): request to shutdown"
                  f" {boot.at('shutdown') - asked:5.2f} s, to restart {boot.end_at - asked:5.2f} s (guest time)")

    # The deepest each thread's stack went: read at shutdown, before the
    # daemon is stopped, after the listener's road to a restart and after
    # the application watch's.
    for road, act in (("a granted request", "for i in 1 2 3 4 5; do request; sleep 2; done"),
                      # The capture's redirection waits for a reader that never comes.
                      ("a listing that stops", "while ! [ -p /plorn_etc/check_app.txt ]; do"
                                               " mkfifo /plorn_etc/check_app.txt 2>/dev/null; sleep 1; done"),
                      # The storage's writes hung: the marker's sync stuck, the last resort's reboot(2) held; read
                      # while its thread waits in that call (4088 on o32 MIPS).
                      ("the last resort", "say hang-now && read -r ack </dev/console && request && pid=$(daemon_pid) &&"
                       " until grep -q '^4088 ' /proc/$pid/task/*/syscall; do sleep 1; done; stack_use $pid")):
        machine.step("S99road", STACK_USE + f"""(
hog 9000 >/dev/null &
wait_for 90 sh -c '[ "$(cat /plorn_etc/meminfo.txt)" -lt 11720 ]'
sleep 3
{act}
) &
""")
        machine.held_reboot = machine.virtio = road == "the last resort"
        machine.step("S99depth", STACK_USE + "stack_use $(daemon_pid)\n", when="stop")
        machine.fresh_disk()
        boot = machine.boot(monitor_on=("hang-now", WRITES_HUNG, "go") if machine.virtio else None)
        machine.held_reboot = machine.virtio = False
        used = [int(u) for u in boot.reports("used", "stack")]
        sizes = boot.reports("size", "stack")
        names = ("listener", "application watch", "last resort", "emergency")
        print(f"   stacks after {road}: " + ", ".join(f"{n} {u} of {z}" for n, u, z in zip(names, used, sizes))
              + " bytes (from the top of each thread's mapping, its TLS included)")

ours, earlyoom = last["musl", "check_mem"], last["glibc", "earlyoom"]
print(f"   budgets of the static musl daemon after {ours['cycles']} cycles: VmRSS {ours['VmRSS']} kB (at most 256),"
      f" RssAnon {ours['RssAnon']} kB (at most 64), Pss {ours['Pss']} kB (at most 128; earlyoom's {earlyoom['Pss']})")
